// Parses the kalmix command line into Options, with one message per mistake.
#include "tools/kalmix/cli_options.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <functional>
#include <limits>

extern "C" {
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#include "tools/kalmix/media.h"

namespace kalmix::tool {
namespace {

// Upper bound for --start and for the optional counts; checking against it before the cast in
// wholeNumber keeps every accepted value inside std::int32_t.
constexpr std::int32_t INT32_MAXIMUM = std::numeric_limits<std::int32_t>::max();
// Largest width or height accepted by --raw, so "16384x16384" passes and "16385x1" is refused.
constexpr int RAW_SIDE_MAX = 16384;
// Shortest demo clip --frames accepts; together with DEMO_FRAMES_MAX it gives the message "allowed
// 2..1000".
constexpr int DEMO_FRAMES_MIN = 2;
constexpr int DEMO_FRAMES_MAX = 1000;
// Upper bound for --threads, whose lower bound is 1.
constexpr int THREADS_MAX = 1024;

// Which commands a flag belongs to. FILE_ONLY: filter runs on video files,
// not --raw, which reads and writes frames as they are.
enum Scope : unsigned { FILTER_ONLY = 1, DEMO_ONLY = 2, BOTH = 3, NOT_RAW = 4, FILE_ONLY = FILTER_ONLY | NOT_RAW };

// One row of the flag table: findFlag matches an argument exactly against name or any alias, and
// name is the spelling every error message uses, whatever spelling was typed.
struct Flag {
    const char* name;
    std::vector<std::string> aliases;  // other spellings, as ffmpeg users type them
    // When true, the value comes from "--name=value" or else from the next argument; when false,
    // parseArguments refuses an "=value" part.
    bool takesValue;
    // Checked only after the whole command line is read: its bits are ANDed with FILTER_ONLY or
    // DEMO_ONLY, and the NOT_RAW bit puts the flag on the list that --raw refuses.
    Scope scope;
    // Applies the value (empty for switches); returns an error text or "".
    std::function<std::string(const std::string& value, Options& options)> apply;
};

// Parses a whole decimal number with nothing around it, or returns nullopt: "+12" gives 12, "12a",
// "" and "+" give nullopt, and a number too large for long long fails in from_chars; "-5" parses,
// so callers' range checks must reject negatives.
std::optional<long long> parseWhole(const std::string& text) {
    long long value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    // std::from_chars accepts no '+' sign, so one leading '+' is skipped here; "++1" still fails
    // because the second '+' reaches from_chars.
    if (first != last && *first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, value);
    // end != last refuses trailing text, and first == last refuses both an empty string and a lone
    // "+".
    if (ec != std::errc() || end != last || first == last) return std::nullopt;
    return value;
}

// Produces the tail of range messages, for example "allowed 0..10" for low 0 and high 10.
std::string rangeText(long long low, long long high) {
    return "allowed " + std::to_string(low) + ".." + std::to_string(high);
}

// A flag with a whole-number value in [low, high].
template <typename T>
std::function<std::string(const std::string&, Options&)> wholeNumber(const char* name, long long low,
                                                                      long long high,
                                                                      std::function<T&(Options&)> target) {
    // Captures name, bounds and target by value, so the returned function stays usable after this
    // call; parsing and range check happen on long long before any narrowing.
    return [=](const std::string& value, Options& options) -> std::string {
        const auto number = parseWhole(value);
        if (!number) {
            return std::string(name) + ": '" + value + "' is not a whole number; " + rangeText(low, high);
        }
        // For example "--primary 11" gives "--primary: 11 is out of range; allowed 0..10", and
        // options stay unchanged.
        if (*number < low || *number > high) {
            return std::string(name) + ": " + value + " is out of range; " + rangeText(low, high);
        }
        // Reached only inside [low, high], so the cast to T cannot overflow as long as the bounds
        // fit T.
        target(options) = static_cast<T>(*number);
        return "";
    };
}

// A whole number from low up to INT32_MAX, for a setting that is unset unless given.
std::function<std::string(const std::string&, Options&)> optionalWholeNumber(const char* name, long long low,
                                                                             std::optional<std::int32_t> Options::*field) {
    // Reuses wholeNumber with a target that points at the local number, so messages and range
    // rules match the other numeric flags; the inner function is built and called at once, so the
    // reference to number never outlives this call.
    return [=](const std::string& value, Options& options) {
        std::int32_t number = 0;
        std::string error = wholeNumber<std::int32_t>(name, low, INT32_MAXIMUM,
                                                      [&number](Options&) -> std::int32_t& { return number; })(value, options);
        // The optional field is written only on success, so a refused value leaves any earlier one
        // in place and an unset setting stays unset.
        if (error.empty()) options.*field = number;
        return error;
    };
}

// A filter-dialog level from 0 to high, stored in options.settings through the member pointer;
// "--transition-frames 8" is refused because its high is 7.
std::function<std::string(const std::string&, Options&)> level(const char* name, long long high,
                                                               int host::UserSettings::*field) {
    return wholeNumber<int>(name, 0, high, [field](Options& o) -> int& { return o.settings.*field; });
}

// Reads WIDTHxHEIGHT for --raw and switches on raw mode only when both sides are valid.
std::string parseRawSize(const std::string& value, Options& options) {
    const auto bad = [&value] {
        return "--raw: '" + value + "' is not WIDTHxHEIGHT (for example 384x288); each side 1.." +
               std::to_string(RAW_SIDE_MAX);
    };
    // Splits at the first 'x' or 'X': "384x288" gives cross 3, width "384", height "288";
    // "384x288x1" fails because "288x1" is not a whole number.
    const std::size_t cross = value.find_first_of("xX");
    if (cross == std::string::npos) return bad();
    const auto width = parseWhole(value.substr(0, cross));
    const auto height = parseWhole(value.substr(cross + 1));
    // parseWhole accepts a leading '+', so the two '+' tests refuse "+384x288" and "384x+288"; the
    // lower bound refuses "0x288" and negative sides, and an empty side such as "x288" fails in
    // parseWhole.
    if (!width || !height || *width < 1 || *height < 1 || *width > RAW_SIDE_MAX ||
        *height > RAW_SIDE_MAX || value[0] == '+' || value[cross + 1] == '+') {
        return bad();
    }
    // options.raw drives the later checks in parseArguments that refuse file-only flags, --fit and
    // the time flags.
    options.raw = true;
    options.rawWidth = static_cast<int>(*width);
    options.rawHeight = static_cast<int>(*height);
    return "";
}

// Accepts exactly 32 hexadecimal digits in either case; a 31- or 33-character value starts with
// hex false and stays false.
std::string parseHash(const std::string& value, Options& options) {
    bool hex = value.size() == 32;
    for (char c : value) hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!hex) return "--verify: '" + value + "' is not an MD5 (32 hexadecimal digits)";
    // Cleared first so that a second --verify replaces the first hash instead of being appended to
    // it.
    options.verify.clear();
    // Stored in lower case whatever case was typed, so "ABCDEF..." and "abcdef..." give the same
    // options.verify.
    for (char c : value) options.verify += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "";
}

// A flag whose value is kept as it is; empty values are refused.
std::function<std::string(const std::string&, Options&)> text(const char* name, std::string Options::*field) {
    // A later use of the same flag overwrites the earlier value; only an empty value is refused.
    return [=](const std::string& value, Options& options) -> std::string {
        if (value.empty()) return std::string(name) + ": empty value";
        options.*field = value;
        return "";
    };
}

// An encoder option under FFmpeg's own name.
std::function<std::string(const std::string&, Options&)> codecOption(const char* name, const char* key) {
    // Appends a key/value pair under the FFmpeg key; repeats are appended, not replaced, so "-crf
    // 20 -crf 18" leaves both pairs in order in the same list -opt fills.
    return [=](const std::string& value, Options& options) -> std::string {
        if (value.empty()) return std::string(name) + ": empty value";
        options.codecOptions.emplace_back(key, value);
        return "";
    };
}

// A time as ffmpeg takes it: seconds (12.5) or [HH:]MM:SS[.m].
std::function<std::string(const std::string&, Options&)> timeValue(const char* name,
                                                                   std::optional<std::int64_t> Options::*field) {
    // av_parse_time with its duration flag set reads "12.5" or "00:01:02.5" as microseconds (12.5
    // gives 12500000); a leading '-' is refused before parsing because duration syntax allows a
    // sign, and the negative check catches any other negative result.
    return [=](const std::string& value, Options& options) -> std::string {
        std::int64_t microseconds = 0;
        if (value.empty() || value[0] == '-' || av_parse_time(&microseconds, value.c_str(), 1) < 0 ||
            microseconds < 0) {
            return std::string(name) + ": '" + value + "' is not a time (seconds, or [HH:]MM:SS[.m])";
        }
        options.*field = microseconds;
        return "";
    };
}

// Matches the exact, case-sensitive names; "Info" or "2" is refused with the full list in the
// message.
std::string parseVerbosity(const std::string& value, Options& options) {
    static const std::pair<const char*, Verbosity> NAMES[] = {{"quiet", Verbosity::Quiet},
                                                              {"error", Verbosity::Error},
                                                              {"warning", Verbosity::Warning},
                                                              {"info", Verbosity::Info},
                                                              {"verbose", Verbosity::Verbose}};
    for (const auto& [name, level] : NAMES) {
        if (value == name) {
            options.verbosity = level;
            return "";
        }
    }
    return "-v: '" + value + "' is not quiet, error, warning, info or verbose";
}

// av_get_pix_fmt returns AV_PIX_FMT_NONE for an unknown name; the name is stored as typed, not as
// the enum value.
std::string parsePixelFormat(const std::string& value, Options& options) {
    if (av_get_pix_fmt(value.c_str()) == AV_PIX_FMT_NONE) {
        return "-pix_fmt: no pixel format named '" + value + "' (ffmpeg -pix_fmts lists them)";
    }
    options.pixelFormat = value;
    return "";
}

// -c:a and its kin: the other streams are copied, never re-encoded.
std::function<std::string(const std::string&, Options&)> copyOnly(const char* flag, const char* kind) {
    // Accepts only the word "copy" and changes nothing in options; "-c:a aac" is refused with a
    // message naming the stream kind.
    return [flag, kind](const std::string& value, Options&) {
        if (value == "copy") return std::string();
        return std::string(flag) + ": '" + value + "': the " + kind +
               " streams are copied as they are (copy), never encoded again";
    };
}

// ffmpeg's -strict: a level by name or number.
std::string parseCompliance(const std::string& value, Options& options) {
    // Both names and their numeric strings are listed because matching is exact: "1" and "strict"
    // give 1, while "+1" and "3" are refused.
    static const std::vector<std::pair<std::string, int>> LEVELS = {
        {"very", 2}, {"strict", 1}, {"normal", 0}, {"unofficial", -1}, {"experimental", -2},
        {"2", 2},    {"1", 1},      {"0", 0},      {"-1", -1},         {"-2", -2}};
    for (const auto& [name, level] : LEVELS) {
        if (value == name) {
            options.compliance = level;
            return "";
        }
    }
    return "-strict: '" + value + "' is not very, strict, normal, unofficial or experimental (2..-2)";
}

// Splits at the first '=', so "x264-params=a=1:b=2" gives key "x264-params" and value "a=1:b=2";
// the value may be empty, the key may not.
std::string parseGenericOption(const std::string& value, Options& options) {
    const std::size_t equals = value.find('=');
    if (equals == std::string::npos || equals == 0) return "-opt: '" + value + "' is not KEY=VALUE";
    options.codecOptions.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    return "";
}

// Traced: "0:v:2" loses "0:", then "v:", leaving "2", and stores "v:2"; "0:3" stores "3"; "1:v:0"
// keeps its "1:" prefix, so parseWhole fails and it is refused.
std::string parseMap(const std::string& value, Options& options) {
    // 0:v:N, v:N, 0:N or N: the first input is the only one.
    std::string rest = value;
    // rfind with position 0 only tests for a prefix; the same idiom recurs below and in
    // parseArguments.
    if (rest.rfind("0:", 0) == 0) rest = rest.substr(2);
    bool ofVideo = false;
    if (rest.rfind("v:", 0) == 0) {
        ofVideo = true;
        rest = rest.substr(2);
    }
    const auto number = parseWhole(rest);
    // parseWhole accepts a leading '+', so rest[0] == '+' refuses "0:+3"; stream numbers run from
    // 0 to 1000.
    if (!number || *number < 0 || *number > 1000 || rest.empty() || rest[0] == '+') {
        return "-map: '" + value + "' is not a stream (0:v:N for the Nth video stream, 0:N for stream N)";
    }
    // Stores a normalised form without the input index: "v:N" for the Nth video stream, else "N"
    // for stream N.
    options.map = (ofVideo ? "v:" : "") + std::to_string(*number);
    return "";
}

// Built once on first call as a function-local static and shared by every later findFlag; findFlag
// returns the first row that matches, so each spelling must appear in only one row.
const std::vector<Flag>& flags() {
    static const std::vector<Flag> table = {
        {"--output", {"-o"}, true, FILTER_ONLY,
         [](const std::string& v, Options& o) {
             if (v.empty()) return std::string("--output: empty file name");
             // kalmix writes one output: a second one is not quietly dropped.
             if (!o.output.empty()) return "two outputs: -o " + o.output + " and -o " + v;
             // Only the first -o reaches here; a second one returned the "two outputs" error
             // above.
             o.output = v;
             return std::string();
         }},
        {"--raw", {}, true, FILTER_ONLY, parseRawSize},
        {"--allow-partial", {}, false, FILTER_ONLY,
         [](const std::string&, Options& o) { o.allowPartial = true; return std::string(); }},
        {"--start", {}, true, FILTER_ONLY,
         wholeNumber<std::int32_t>("--start", 0, INT32_MAXIMUM,
                                   [](Options& o) -> std::int32_t& { return o.start; })},
        {"--clip-total", {}, true, FILTER_ONLY, optionalWholeNumber("--clip-total", 0, &Options::clipTotal)},
        {"-frames:v", {"-vframes", "-frames"}, true, FILTER_ONLY, optionalWholeNumber("-frames:v", 1, &Options::frameLimit)},
        {"--primary", {}, true, BOTH, level("--primary", 10, &host::UserSettings::primaryLevel)},
        {"--secondary", {}, true, BOTH, level("--secondary", 10, &host::UserSettings::secondaryLevel)},
        {"--transition-frames", {}, true, BOTH,
         level("--transition-frames", 7, &host::UserSettings::transitionFrames)},
        {"--uv-level", {}, true, BOTH, level("--uv-level", 10, &host::UserSettings::uvLevel)},
        {"--enhanced", {}, true, BOTH,
         [](const std::string& v, Options& o) {
             // Only the exact words "on" and "off" are taken; anything else leaves the setting
             // unchanged and returns an error.
             if (v == "on") {
                 o.settings.enhancedSuppression = true;
             } else if (v == "off") {
                 o.settings.enhancedSuppression = false;
             } else {
                 return "--enhanced: '" + v + "' is not on or off";
             }
             return std::string();
         }},
        {"--fit", {}, false, FILTER_ONLY,
         [](const std::string&, Options& o) { o.fit = true; return std::string(); }},
        {"--tiles", {}, true, FILTER_ONLY,
         [](const std::string& v, Options& o) {
             // Same on/off rule as --enhanced, checked before the assignment so a refused value
             // leaves tiles unchanged.
             if (v != "on" && v != "off") return "--tiles: '" + v + "' is not on or off";
             o.tiles = v == "on";
             return std::string();
         }},
        {"--threads", {}, true, FILTER_ONLY,
         wholeNumber<int>("--threads", 1, THREADS_MAX, [](Options& o) -> int& { return o.threads; })},
        {"--codec", {"-c:v", "-vcodec", "-codec:v"}, true, FILE_ONLY, text("--codec", &Options::codec)},
        {"-pix_fmt", {"--pix-fmt"}, true, FILE_ONLY, parsePixelFormat},
        {"-crf", {"--crf"}, true, FILE_ONLY, codecOption("-crf", "crf")},
        {"-preset", {"--preset"}, true, FILE_ONLY, codecOption("-preset", "preset")},
        {"-b:v", {"-b", "--bitrate"}, true, FILE_ONLY, codecOption("-b:v", "b")},
        {"-x264-params", {"--x264-params"}, true, FILE_ONLY, codecOption("-x264-params", "x264-params")},
        {"-x265-params", {"--x265-params"}, true, FILE_ONLY, codecOption("-x265-params", "x265-params")},
        // ffmpeg's common encoder and container settings, under their names
        // there; each goes to the encoder, else to the container, as -opt does.
        {"-tune", {}, true, FILE_ONLY, codecOption("-tune", "tune")},
        {"-profile:v", {"-profile"}, true, FILE_ONLY, codecOption("-profile:v", "profile")},
        {"-level", {"-level:v"}, true, FILE_ONLY, codecOption("-level", "level")},
        {"-g", {}, true, FILE_ONLY, codecOption("-g", "g")},
        {"-bf", {}, true, FILE_ONLY, codecOption("-bf", "bf")},
        {"-qp", {}, true, FILE_ONLY, codecOption("-qp", "qp")},
        {"-maxrate", {"-maxrate:v"}, true, FILE_ONLY, codecOption("-maxrate", "maxrate")},
        {"-minrate", {"-minrate:v"}, true, FILE_ONLY, codecOption("-minrate", "minrate")},
        {"-bufsize", {"-bufsize:v"}, true, FILE_ONLY, codecOption("-bufsize", "bufsize")},
        {"-x264opts", {}, true, FILE_ONLY, codecOption("-x264opts", "x264opts")},
        {"-movflags", {}, true, FILE_ONLY, codecOption("-movflags", "movflags")},
        {"-opt", {"--opt"}, true, FILE_ONLY, parseGenericOption},
        {"-metadata", {"-metadata:g"}, true, FILE_ONLY,
         [](const std::string& v, Options& o) {
             const std::size_t equals = v.find('=');
             if (equals == std::string::npos || equals == 0) return "-metadata: '" + v + "' is not KEY=VALUE";
             o.metadata.emplace_back(v.substr(0, equals), v.substr(equals + 1));
             return std::string();
         }},
        {"-map", {"--map"}, true, FILE_ONLY, parseMap},
        {"-an", {}, false, FILE_ONLY, [](const std::string&, Options& o) { o.copyAudio = false; return std::string(); }},
        {"-sn", {}, false, FILE_ONLY, [](const std::string&, Options& o) { o.copySubtitles = false; return std::string(); }},
        {"-dn", {}, false, FILE_ONLY, [](const std::string&, Options& o) { o.copyData = false; return std::string(); }},
        // The other streams are copied as they are, so copying is all these take.
        {"-c:a", {"-acodec", "-codec:a"}, true, FILE_ONLY, copyOnly("-c:a", "audio")},
        {"-c:s", {"-scodec", "-codec:s"}, true, FILE_ONLY, copyOnly("-c:s", "subtitle")},
        {"-c:d", {"-dcodec", "-codec:d"}, true, FILE_ONLY, copyOnly("-c:d", "data")},
        {"-strict", {"-strict:v"}, true, FILE_ONLY, parseCompliance},
        {"-nostats", {}, false, FILTER_ONLY, [](const std::string&, Options& o) { o.progress = false; return std::string(); }},
        // ffmpeg's defaults, which kalmix has too: accepted so that its command lines run.
        {"-stats", {}, false, FILTER_ONLY, [](const std::string&, Options& o) { o.progress = true; return std::string(); }},
        {"-hide_banner", {}, false, BOTH, [](const std::string&, Options&) { return std::string(); }},
        {"-nostdin", {}, false, BOTH, [](const std::string&, Options& o) { o.noStdin = true; return std::string(); }},
        {"--strict", {"-xerror"}, false, FILTER_ONLY,
         [](const std::string&, Options& o) { o.strict = true; return std::string(); }},
        {"-ss", {"--seek"}, true, FILTER_ONLY, timeValue("-ss", &Options::seekTo)},
        {"-t", {"--duration"}, true, FILTER_ONLY, timeValue("-t", &Options::duration)},
        {"-to", {"--to"}, true, FILTER_ONLY, timeValue("-to", &Options::endAt)},
        {"-y", {"--overwrite"}, false, BOTH,
         [](const std::string&, Options& o) {
             // -y and -n refuse each other in either order, while repeating the same one is
             // allowed.
             if (o.overwrite == Overwrite::Never) return std::string("-y and -n: give one");
             o.overwrite = Overwrite::Always;
             return std::string();
         }},
        {"-n", {"--no-overwrite"}, false, BOTH,
         [](const std::string&, Options& o) {
             // Mirror of the -y check, so "-n -y" and "-y -n" give the same message.
             if (o.overwrite == Overwrite::Always) return std::string("-y and -n: give one");
             o.overwrite = Overwrite::Never;
             return std::string();
         }},
        {"-v", {"-loglevel", "--verbosity"}, true, BOTH, parseVerbosity},
        {"--md5", {}, false, FILTER_ONLY,
         [](const std::string&, Options& o) { o.md5 = true; return std::string(); }},
        {"--verify", {}, true, FILTER_ONLY, parseHash},
        {"--frames", {}, true, DEMO_ONLY,
         wholeNumber<int>("--frames", DEMO_FRAMES_MIN, DEMO_FRAMES_MAX,
                          [](Options& o) -> int& { return o.demoFrames; })},
        {"--module", {}, true, BOTH,
         [](const std::string& v, Options& o) {
             // Only an empty path is refused here; whether the file exists is not checked while
             // parsing.
             if (v.empty()) return std::string("--module: empty file name");
             o.modulePath = v;
             return std::string();
         }},
        {"--quiet", {"-q"}, false, BOTH,
         [](const std::string&, Options& o) { o.verbosity = Verbosity::Error; return std::string(); }},
    };
    // Returns a reference to the static table, so pointers to its rows stay valid for the whole
    // program and may be kept in parseArguments' given list.
    return table;
}

// ffmpeg's input options for the demuxer, by flag: the demuxer's own name.
std::string inputOptionName(const std::string& flag) {
    // Flags that describe a headerless input, mapped to the demuxer option names; "-s" and
    // "-video_size" both give "video_size". They are handled ahead of the flag table because they
    // must precede the input.
    static const std::vector<std::pair<std::string, std::string>> INPUT_OPTIONS = {
        {"-video_size", "video_size"}, {"-s", "video_size"}, {"-pixel_format", "pixel_format"},
        {"-framerate", "framerate"}};
    for (const auto& [name, option] : INPUT_OPTIONS) {
        if (flag == name) return option;
    }
    // An empty result tells parseArguments that the argument is not an input option.
    return "";
}

// Linear scan with exact matches, so no abbreviations are taken; for "--name=value" the caller
// passes only the part before '='.
const Flag* findFlag(const std::string& name) {
    for (const Flag& flag : flags()) {
        if (name == flag.name) return &flag;
        for (const std::string& alias : flag.aliases) {
            if (name == alias) return &flag;
        }
    }
    return nullptr;
}

}  // namespace

// Works in two passes: the loop applies each flag as it appears, so for most flags the last value
// given wins, then checks that need the whole command line run. Every error returns at once with
// result.error set and options filled only up to that point.
ParseResult parseArguments(const std::vector<std::string>& args) {
    ParseResult result;
    Options& options = result.options;
    std::vector<std::string> positional;
    bool inputNamedByFlag = false;  // the first name came after -i, as ffmpeg takes it
    // Kept for the scope check after the loop, which needs the list of flags actually given.
    std::vector<const Flag*> given;
    std::vector<std::string> fileModeFlags;  // given flags that --raw does not take
    std::string pixelFormatBeforeInput, pixelFormatAfterInput;  // the last -pix_fmt on each side
    std::size_t i = 0;
    // "demo" is a command only as the first argument; anywhere else it is an ordinary name.
    if (!args.empty() && args[0] == "demo") {
        options.command = Command::Demo;
        i = 1;
    }
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Help and version return at once, so arguments after them are never read: "--help
        // --bogus" shows help, while "--bogus --help" stops at the unknown option.
        if (arg == "--help" || arg == "-h") {
            options.command = Command::Help;
            return result;
        }
        if (arg == "--version") {
            options.command = Command::Version;
            return result;
        }
        if (arg == "--") {
            // Every argument after "--" is positional, even one starting with '-', which lets a
            // file named "-x" be given.
            positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        // A lone "-" and the empty string are positional too, because they are shorter than two
        // characters.
        if (arg.size() < 2 || arg[0] != '-') {  // "-" is standard input or output
            positional.push_back(arg);
            continue;
        }
        if (arg == "-f" || arg == "-i" || arg.rfind("--format", 0) == 0 || arg.rfind("--input", 0) == 0) {
            // Position matters, as in ffmpeg: -f before the input names the
            // input's container, after it the output's.
            const bool isFormat = arg == "-f" || arg.rfind("--format", 0) == 0;
            // The "=value" form is taken only for "--" spellings; "-f" and "-i" always take the
            // next argument.
            const std::size_t equals = arg.find('=');
            std::string value;
            if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
                value = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                // The next argument is consumed even if it starts with '-', so "-i -o" names an
                // input called "-o".
                value = args[++i];
            } else {
                result.error = std::string(isFormat ? "-f" : "-i") + ": missing value";
                return result;
            }
            if (!isFormat) {
                if (value.empty()) {
                    result.error = "-i: empty file name";
                    return result;
                }
                // An input given with -i must be the first name: "a.mkv -i b.mkv" is refused,
                // naming a.mkv as the input.
                if (!positional.empty()) {
                    result.error = "-i " + value + ": one input only ('" + positional[0] + "' is the input)";
                    return result;
                }
                inputNamedByFlag = true;
                positional.push_back(value);
                continue;
            }
            // Whether an input has been named decides the side: in "kalmix -f nut - -o out.mkv"
            // the format is the input's, in "kalmix in.mkv -f nut -o -" it is the output's.
            const bool forInput = positional.empty();
            // The name is checked against the formats media() reports it can read or write, before
            // anything is stored.
            if (forInput ? !media().readsFormat(value) : !media().writesFormat(value)) {
                result.error = "-f: '" + value + "' is not a container FFmpeg " + (forInput ? "reads" : "writes") +
                               " (ffmpeg -formats lists them)";
                return result;
            }
            (forInput ? options.inputFormat : options.outputFormat) = value;
            // Recorded as a file-mode flag so that --raw later refuses it, even though -f is not
            // in the flag table.
            fileModeFlags.push_back("-f");
            continue;
        }
        if (const std::string option = inputOptionName(arg); !option.empty()) {
            // As in ffmpeg, these describe the input, so they go before it.
            if (i + 1 >= args.size()) {
                result.error = arg + ": missing value";
                return result;
            }
            // Given after the input they are refused outright rather than silently applied to it.
            if (!positional.empty()) {
                result.error = arg + " describes the input: give it before the input, as ffmpeg takes it";
                return result;
            }
            // The value is stored unchecked; each input option may be repeated and is appended in
            // order.
            options.inputOptions.emplace_back(option, args[++i]);
            fileModeFlags.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        // "=" is split only for names starting with "--", so "-crf=20" is looked up whole and
        // reported as unknown.
        if (const std::size_t equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        const Flag* flag = findFlag(name);
        if (flag == nullptr) {
            result.error = "unknown option '" + name + "' (see kalmix --help)";
            return result;
        }
        // A value-taking flag without "=value" consumes the next argument; at the end of the list
        // that is a "missing value" error.
        if (flag->takesValue && !value) {
            if (i + 1 >= args.size()) {
                result.error = std::string(flag->name) + ": missing value";
                return result;
            }
            value = args[++i];
        } else if (!flag->takesValue && value) {
            result.error = std::string(flag->name) + ": takes no value";
            return result;
        }
        // A switch receives the empty string; the first flag whose apply returns text stops
        // parsing with that text as the error.
        if (std::string error = flag->apply(value.value_or(""), options); !error.empty()) {
            result.error = error;
            return result;
        }
        given.push_back(flag);
        // Remembers which side of the input the last -pix_fmt was on, so a raw input's frame
        // format can be told from the encoder's below.
        if (std::string(flag->name) == "-pix_fmt") {
            (positional.empty() ? pixelFormatBeforeInput : pixelFormatAfterInput) = options.pixelFormat;
        }
        // Flags carrying NOT_RAW, that is FILE_ONLY rows, are listed so --raw can name the first
        // one given.
        if ((flag->scope & NOT_RAW) != 0) fileModeFlags.push_back(flag->name);
    }
    // Computed after the loop so the last -v or -q decides it; it is true for every level ordered
    // below Info.
    options.quiet = options.verbosity < Verbosity::Info;

    // The command is fixed before the loop, yet the check waits until here so that help, version
    // and value errors come first.
    const Scope scope = options.command == Command::Demo ? DEMO_ONLY : FILTER_ONLY;
    for (const Flag* flag : given) {
        // For example --frames (DEMO_ONLY, 2) without demo gives 2 & 1 = 0 and "applies only to
        // kalmix demo"; -crf (FILE_ONLY, 5) under demo gives 5 & 2 = 0 and "does not apply to
        // kalmix demo"; BOTH (3) passes either.
        if ((flag->scope & scope) == 0) {
            result.error = std::string(flag->name) +
                           (scope == DEMO_ONLY ? " does not apply to kalmix demo" : " applies only to kalmix demo");
            return result;
        }
    }

    // Demo takes at most one name, its directory; none of the filter checks below apply to it.
    if (options.command == Command::Demo) {
        if (positional.size() > 1) {
            result.error = "unexpected argument '" + positional[1] + "' (kalmix demo takes one directory)";
        } else if (positional.size() == 1) {
            options.demoDir = positional[0];
            options.demoDirGiven = true;
        }
        return result;
    }

    if (positional.empty()) {
        result.error = "missing input (usage: kalmix INPUT -o OUTPUT [options]; see kalmix --help)";
        return result;
    }
    // ffmpeg's own form, kalmix -i INPUT OUTPUT: a bare name after an input
    // given with -i is the output. A second bare name without -i stays an
    // error, so that a shell pattern matching two files never overwrites one.
    if (inputNamedByFlag && positional.size() > 2) {
        // With -i the input is positional[0] and the output positional[1]; a third bare name is
        // refused.
        result.error = "unexpected argument '" + positional[2] + "' (one input after -i, then one output)";
        return result;
    }
    // The bare output may not also be given with -o, in either order.
    if (positional.size() == 2 && inputNamedByFlag) {
        if (!options.output.empty()) {
            result.error = "two outputs: '" + positional[1] + "' and -o " + options.output;
            return result;
        }
        // The output leaves the positional list, so the check below sees only the input.
        options.output = positional[1];
        positional.pop_back();
    }
    if (positional.size() > 1) {
        // Without -i, "kalmix a.mkv b.mkv" is refused instead of taking b.mkv as the output.
        result.error = "unexpected argument '" + positional[1] + "' (one input; the output goes after -o)";
        return result;
    }
    options.input = positional[0];
    // Example: "-f rawvideo -pix_fmt bgra -s 384x288 in.raw -o out.mkv" adds pixel_format=bgra to
    // the input options and leaves the encoder's pixelFormat empty, because no -pix_fmt came after
    // the input.
    if (options.inputFormat == "rawvideo" && !pixelFormatBeforeInput.empty()) {
        // ffmpeg reads -pix_fmt before a raw input as the frames' format. Other
        // inputs carry theirs, and there it stays the encoder's, wherever given.
        const bool named = std::ranges::any_of(options.inputOptions, [](const auto& o) { return o.first == "pixel_format"; });
        // An explicit -pixel_format takes precedence, so -pix_fmt before the input is then not
        // added a second time.
        if (!named) options.inputOptions.emplace_back("pixel_format", pixelFormatBeforeInput);
        // The encoder's format becomes the one given after the input, or empty if none was.
        options.pixelFormat = pixelFormatAfterInput;
    }
    // Only for standard output without its own -f and with a named input format; --raw writes bare
    // frames and needs no container.
    if (!options.raw && options.outputFormat.empty() && options.output == "-" && !options.inputFormat.empty()) {
        options.outputFormat = options.inputFormat;  // kalmix -f nut - -o -: the same both ways
    }
    // --verify hashes instead of writing, so an -o is refused and --md5 is switched on for it.
    if (!options.verify.empty()) {
        if (!options.output.empty()) {
            result.error = "--verify writes no output: drop -o " + options.output;
            return result;
        }
        options.md5 = true;
    } else if (options.output.empty()) {
        // --md5 and -f null need no file, so their output defaults to standard output.
        if (options.md5 || options.outputFormat == "null") {
            options.output = "-";
        } else {
            result.error = "missing output: give -o OUTPUT (-o - with -f FORMAT or --raw for standard output)";
            return result;
        }
    }
    // -f null is the only output format allowed with --md5 or --verify, since it writes nothing
    // that an encoder setting could change.
    if (options.md5 && (!options.codec.empty() || !options.codecOptions.empty() || !options.pixelFormat.empty() ||
                        (!options.outputFormat.empty() && options.outputFormat != "null"))) {
        // ffmpeg's -f md5 hashes what an encoder made; --md5 hashes the
        // filtered frames themselves, so encoder and container settings
        // would be taken for something they are not.
        result.error = std::string(options.verify.empty() ? "--md5" : "--verify") +
                       " hashes the filtered frames: encoder and container options (-c:v, -f, -pix_fmt, -crf, ...) "
                       "do not apply";
        return result;
    }
    // Raw mode reads and writes bare BGRA frames, so container and encoder flags, input options
    // and --fit are refused, naming the first such flag given.
    if (options.raw) {
        if (!fileModeFlags.empty()) {
            result.error = fileModeFlags[0] + " does not apply to --raw: raw frames are read and written as they are";
            return result;
        }
        if (options.fit) {
            result.error = "--fit does not apply to --raw: raw frames go to the module as they are";
            return result;
        }
    } else {
        // Only raw frames can end partway through, so outside raw mode the flag is refused rather
        // than ignored.
        if (options.allowPartial) {
            result.error = "--allow-partial applies only to --raw input";
            return result;
        }
        // A file container picks its format from the name, but standard output has none, so -f is
        // needed unless --md5 writes only a hash.
        if (options.output == "-" && !options.md5 && options.outputFormat.empty()) {
            result.error = "standard output needs -f FORMAT (for example -f nut or -f matroska) or --raw WxH";
            return result;
        }
    }
    // -t and -to both mark the end, so only one of them is taken.
    if (options.duration && options.endAt) {
        result.error = "-t and -to: give one (-t is a length, -to a position)";
        return result;
    }
    // The start defaults to 0 when -ss is absent: "-ss 10 -to 5" and "-to 0" are both refused.
    if (options.endAt && *options.endAt <= options.seekTo.value_or(0)) {
        result.error = "-to: the end is not after the start";
        return result;
    }
    // Zero is the only length refused here, since timeValue already rejects negatives.
    if (options.duration && *options.duration == 0) {
        result.error = "-t: the length is 0";
        return result;
    }
    // Checked after the time rules, so a bad -t/-to pair is reported before the raw conflict.
    if (options.raw && (options.seekTo || options.duration || options.endAt)) {
        result.error = "-ss, -t and -to do not apply to --raw: raw frames have no time";
        return result;
    }
    // Reached only when every check passed, so result.error is still empty.
    return result;
}

// The help text, returned as one raw string literal that parseArguments does not read.
std::string usageText() {
    return R"(Usage: kalmix INPUT -o OUTPUT [options]
       kalmix [options] -i INPUT [options] OUTPUT
       kalmix [-f FORMAT] - -o OUTPUT|- [-f FORMAT] [options]
       kalmix --raw WxH INPUT|- -o OUTPUT|- [options]
       kalmix demo [DIR] [options]

Filters the noise out of the still areas of a clip with the Kalmix module.
INPUT is any video file or stream FFmpeg reads (- is standard input); the
output's name or -f picks the container (.mkv: lossless FFV1; .mp4/.mov:
H.264 4:2:0). Frames larger than 384x288 or with a side that is not a multiple
of 4 are filtered at full size through overlapping tiles, one module instance
per tile (--tiles off passes them through; --fit scales them down). Every other stream,
the chapters and the tags are copied where the container holds them.
See docs/command-line.md for every option with an example.

Filter settings (as set in the module's dialog):
  --primary 0..10            change analysis level (default 5)
  --secondary 0..10          smoothing level of changed blocks (default 5)
  --enhanced on|off          enhanced noise suppression (default on)
  --transition-frames 0..7   frames a changed block stays changed (default 2)
  --uv-level 0..10           colour-difference level, stored only (default 5)

Input and output:
  -o, --output FILE          output file, pattern (f%04d.png), device, or -
  -i FILE                    the input (as ffmpeg takes it; a bare name works too);
                             a bare name after it is the output, as in ffmpeg
  -f FORMAT                  before the input: its container (for a pipe);
                             after it: the output's (nut, matroska, null, ...)
  -video_size WxH, -pixel_format NAME, -framerate RATE
                             before the input: what a headerless input holds
                             (-f rawvideo: -s 384x288 -pixel_format bgra)
  -y / -n                    overwrite an existing file / never overwrite
                             (neither: ask on a terminal, else refuse)
  --raw WxH                  read and write packed BGRA frames of W x H pixels
  --start N                  position of the first frame (default 0)
  --clip-total N             clip total handed to the module (default: the
                             number of frames selected; 0 for a pipe)
  --allow-partial            with --raw, drop a trailing partial frame
  --fit                      scale down to at most 384x288, sides multiples of 4
  --tiles on|off             filter larger frames through tiles (default on)
  --threads N                tiles filtered at once (default: the cores, plus one)
  -ss TIME, -t TIME, -to TIME  filter only from -ss, for -t or up to -to
                             (seconds or [HH:]MM:SS[.m]); positions start at 0
  -frames:v N, -vframes N    filter the first N frames only
  -map 0:v:N | 0:N           the video stream to filter (default: the largest)
  -an, -sn, -dn              leave the audio, subtitle or data streams out
                             (-c:a copy and its kin are taken: they are copied)
  -nostdin                   never ask on the terminal (refuse without -y)
  -strict experimental       let the container and encoder use experimental
                             features (FLAC in MP4, for one)
  --strict, -xerror          stop at the first damaged packet (default: skip
                             or conceal it, count it, warn)
  --md5                      write the MD5 of the output frames, not the frames
  --verify HASH              compare the MD5 of the output frames; no output
  --module PATH              the module to load (default: the installed one,
                             else this build's Kalmix.PRM)

Encoding:
  -c:v, --codec NAME         FFmpeg encoder (default: by the container)
  -pix_fmt NAME              the encoder's pixel format (default: the best it
                             takes for BGRA)
  -crf N, -preset NAME, -b:v RATE, -x264-params K=V:..., -x265-params K=V:...
  -tune, -profile:v, -level, -g, -bf, -qp, -maxrate, -minrate, -bufsize,
  -x264opts, -movflags       passed to the encoder (or the container), as ffmpeg
  -opt KEY=VALUE             any encoder (or container) option
  -metadata KEY=VALUE        set a tag of the output file (KEY= removes it)

Messages:
  -v quiet|error|warning|info|verbose   how much is printed (default info)
  -q, --quiet                print errors only (-v error)
  -nostats                   no progress line (-stats, -hide_banner: accepted)
  -h, --help                 this text
  --version                  the version

Demo:
  kalmix demo [DIR]          make a noisy clip, filter it, write DIR (default
                             ./kalmix-demo) and report flicker and PSNR
  --frames N                 demo length in frames (default 48)
  -y / -n                    replace the demo's files in DIR / never (neither:
                             ask on a terminal, else refuse)

Exit status: 0 done, 1 failed, 2 bad command line, 130 interrupted.
)";
}

}  // namespace kalmix::tool
