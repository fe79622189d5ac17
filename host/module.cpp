// The module's entry point and its start and end.
#include <cstdint>

#include "host/host_records.h"
#include "host/setup.h"
#include "host/state_file.h"
#include "host/whole_file.h"
#include "pipeline/frame_driver.h"
#include "platform/win_api.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace kalmix {

// Set by the Application constructor during static initialisation, before the host can call
// xFilter.
HINSTANCE moduleInstance = nullptr;

namespace {

// Finds the loaded module that holds the address. On Windows the handle is looked up without
// raising the module's reference count; elsewhere dladdr gives the object's base address. Null
// when no module is found.
HINSTANCE instanceContaining(const void* address) {
#if defined(_WIN32)
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCSTR>(address), &module);
    return module;
#else
    Dl_info info{};
    if (dladdr(address, &info) == 0) return nullptr;
    return static_cast<HINSTANCE>(info.dli_fbase);
#endif
}

// GetWindowsDirectoryA returns 0 on failure, or the size it needs when the buffer is too small. So
// a length of size or more means the path did not fit.
bool windowsDirectory(char* buffer, std::uint32_t size) {
    const UINT length = GetWindowsDirectoryA(buffer, size);
    return length != 0 && length < size;
}

void showMessage(const char* text, const char* caption) {
    MessageBoxA(ownerWindow(), text, caption, MB_OK);
}

// Lives from module load to module unload: its start and end are the module's.
class Application {
public:
    Application() {
        // The marker is a static of this module, so its address picks out this module's instance
        // and not the host's.
        moduleInstance = instanceContaining(reinterpret_cast<const void*>(&marker));
#if defined(_WIN32)
        constexpr char SEPARATOR = '\\';
#else
        constexpr char SEPARATOR = '/';
#endif
        // Installed here, so later calls to saveState and loadState use the platform's directory
        // lookup, message box, whole-file writer and reader.
        setStateFileServices({windowsDirectory, showMessage, SEPARATOR, writeWholeFile, openWholeFileForReading});
    }
    // The destructor runs when the module unloads, so the temporal state is saved once, as the
    // module's last act.
    ~Application() { saveState(); }
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

private:
    static inline const char marker = 0;
};

Application application;

}  // namespace

}  // namespace kalmix

// The host passes a pointer to a pointer to its request, which is dereferenced twice. Selectors
// other than execute and setup return -1.
extern "C" KALMIX_EXPORT std::int16_t KALMIX_CDECL xFilter(std::int16_t selector,
                                                          HostFrameRequest** request) {
    switch (selector) {
        case SELECTOR_EXECUTE:
            return kalmix::executeFrame(**request);
        case SELECTOR_SETUP:
            return kalmix::setupFilter(**request);
        default:
            return -1;
    }
}
