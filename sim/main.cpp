// vorn-sim: stands in for the VORN light controller at the far end of a
// pseudo-terminal and answers every command frame with one answer frame.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "frame_reader.h"
#include "pattern.h"

namespace {

using vorn::sim::FrameEvent;
using vorn::sim::Printable;

const char kUsage[] =
    "usage: vorn-sim (--port N | --link PATH) [options]\n"
    "\n"
    "Stands in for the VORN light controller on a pseudo-terminal and answers\n"
    "each command frame (STX text ETX) with one answer frame.\n"
    "\n"
    "Where it listens:\n"
    "  --port N           link COMN in the port directory ($VORN_PORT_DIR, else /dev)\n"
    "  --link PATH        link PATH to the pseudo-terminal (for Wine: "
    "$WINEPREFIX/dosdevices/comN)\n"
    "\n"
    "Answers:\n"
    "  --answer CMD=TEXT  answer CMD with TEXT (repeatable); defaults: VR gives a version,\n"
    "                     the light commands an acknowledgement, anything else \"ERR\"\n"
    "  --length-answers   answer \"LEN n seed\" with n checkable bytes (for soak tests)\n"
    "  --log FILE         log the frames to FILE instead of standard error\n"
    "\n"
    "Faults:\n"
    "  --silent           never answer\n"
    "  --delay MS         wait MS milliseconds before each answer\n"
    "  --split N          send each answer in N pieces ...\n"
    "  --split-pause MS   ... with MS milliseconds between them (default 150)\n"
    "  --split-random S   cut each answer at random (seed S) with pauses of 0-15 ms\n"
    "  --bad-first-byte   begin answers with a line feed instead of STX\n"
    "  --no-etx           leave out the ETX at the end of answers\n"
    "  --too-long         answer with a text of 600 bytes\n"
    "  --double           send two answer frames at once\n"
    "  --hangup-after N   hang up after answering N commands (0: at the first command)\n"
    "  --hangup-mid-answer  with --hangup-after: hang up halfway through answer N+1\n"
    "  --help             this text\n";

struct Options {
    std::string linkPath;
    std::string logPath;
    std::map<std::string, std::string> answers{
        {"VR", "VORN LC-4 V2.10"},
        {"LC A 0", "LC A 0 OK"},
        {"IY A 200", "IY A 200 OK"},
        {"LC A 1", "LC A 1 OK"},
    };
    std::string defaultAnswer = "ERR";
    bool silent = false;
    long delayMs = 0;
    long splitPieces = 1;
    long splitPauseMs = 150;
    bool badFirstByte = false;
    bool noEtx = false;
    bool tooLong = false;
    bool twoFrames = false;
    long hangupAfter = -1;
    bool hangupMidAnswer = false;
    bool lengthAnswers = false;
    long splitRandomSeed = -1;
};

volatile sig_atomic_t g_stopSignal = 0;
void OnStopSignal(int signal) {
    g_stopSignal = signal;
}

sigset_t g_waitMask;  // the mask while waiting: stop signals let through
FILE* g_log = stderr;

void Log(const char* format, const std::string& text = std::string()) {
    std::fprintf(g_log, format, text.c_str());
    std::fputc('\n', g_log);
    std::fflush(g_log);
}

[[noreturn]] void UsageError(const std::string& message) {
    std::fprintf(stderr, "vorn-sim: %s\n\n%s", message.c_str(), kUsage);
    std::exit(2);
}

long Number(const char* option, const char* text, long minimum) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < minimum || value > 3600000) {
        UsageError(std::string("--") + option + " needs a whole number from " +
                   std::to_string(minimum));
    }
    return value;
}

std::string PortDirectory() {
    const char* dir = std::getenv("VORN_PORT_DIR");
    return (dir != nullptr && *dir != '\0') ? dir : "/dev";
}

Options Parse(int argc, char** argv) {
    enum {
        kPort = 256,
        kLink,
        kAnswer,
        kLog,
        kSilent,
        kDelay,
        kSplit,
        kSplitPause,
        kBadFirst,
        kNoEtx,
        kTooLong,
        kDouble,
        kHangup,
        kHangupMid,
        kLengthAnswers,
        kSplitRandom,
        kHelp
    };
    static const option kLong[] = {
        {"port", required_argument, nullptr, kPort},
        {"link", required_argument, nullptr, kLink},
        {"answer", required_argument, nullptr, kAnswer},
        {"log", required_argument, nullptr, kLog},
        {"silent", no_argument, nullptr, kSilent},
        {"delay", required_argument, nullptr, kDelay},
        {"split", required_argument, nullptr, kSplit},
        {"split-pause", required_argument, nullptr, kSplitPause},
        {"bad-first-byte", no_argument, nullptr, kBadFirst},
        {"no-etx", no_argument, nullptr, kNoEtx},
        {"too-long", no_argument, nullptr, kTooLong},
        {"double", no_argument, nullptr, kDouble},
        {"hangup-after", required_argument, nullptr, kHangup},
        {"hangup-mid-answer", no_argument, nullptr, kHangupMid},
        {"length-answers", no_argument, nullptr, kLengthAnswers},
        {"split-random", required_argument, nullptr, kSplitRandom},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, "", kLong, nullptr);
        if (c == -1) {
            break;
        }
        switch (c) {
            case kPort: {
                const long port = Number("port", optarg, 0);
                options.linkPath = PortDirectory() + "/COM" + std::to_string(port);
                break;
            }
            case kLink:
                options.linkPath = optarg;
                break;
            case kAnswer: {
                const char* equals = std::strchr(optarg, '=');
                if (equals == nullptr) {
                    UsageError("--answer needs CMD=TEXT");
                }
                options.answers[std::string(optarg, static_cast<size_t>(equals - optarg))] =
                    equals + 1;
                break;
            }
            case kLog:
                options.logPath = optarg;
                break;
            case kSilent:
                options.silent = true;
                break;
            case kDelay:
                options.delayMs = Number("delay", optarg, 0);
                break;
            case kSplit:
                options.splitPieces = Number("split", optarg, 1);
                break;
            case kSplitPause:
                options.splitPauseMs = Number("split-pause", optarg, 0);
                break;
            case kBadFirst:
                options.badFirstByte = true;
                break;
            case kNoEtx:
                options.noEtx = true;
                break;
            case kTooLong:
                options.tooLong = true;
                break;
            case kDouble:
                options.twoFrames = true;
                break;
            case kHangupMid:
                options.hangupMidAnswer = true;
                break;
            case kLengthAnswers:
                options.lengthAnswers = true;
                break;
            case kSplitRandom:
                options.splitRandomSeed = Number("split-random", optarg, 0);
                break;
            case kHangup:
                options.hangupAfter = Number("hangup-after", optarg, 0);
                break;
            case kHelp:
                std::fputs(kUsage, stdout);
                std::exit(0);
            default:
                UsageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind < argc) {
        UsageError(std::string("unexpected argument ") + argv[optind]);
    }
    if (options.linkPath.empty()) {
        UsageError("say where to listen with --port or --link");
    }
    return options;
}

// Waits up to `milliseconds` (or for ever when negative) for `fd` to be
// readable; a stop signal ends the wait. Returns true when readable.
bool WaitReadable(int fd, long milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    timespec limit{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    const int rc = ::ppoll(fd >= 0 ? &entry : nullptr, fd >= 0 ? 1 : 0,
                           milliseconds >= 0 ? &limit : nullptr, &g_waitMask);
    return rc > 0;
}

void Pause(long milliseconds) {
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += (milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        ++until.tv_sec;
        until.tv_nsec -= 1000000000L;
    }
    while (g_stopSignal == 0) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long left =
            (until.tv_sec - now.tv_sec) * 1000L + (until.tv_nsec - now.tv_nsec) / 1000000L;
        if (left <= 0) {
            return;
        }
        WaitReadable(-1, left);
    }
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd entry{fd, POLLOUT, 0};
            ::poll(&entry, 1, 100);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
        if (g_stopSignal != 0) {
            return false;
        }
    }
    return true;
}

std::string AnswerFrame(const Options& options, const std::string& command) {
    const auto found = options.answers.find(command);
    std::string text = found != options.answers.end() ? found->second : options.defaultAnswer;
    unsigned long length = 0;
    unsigned long seed = 0;
    if (options.lengthAnswers && std::sscanf(command.c_str(), "LEN %lu %lu", &length, &seed) == 2) {
        text = vorn::sim::PatternText(length > 4096 ? 4096 : length, static_cast<uint32_t>(seed));
    }
    if (options.tooLong) {
        text.resize(600, 'L');
    }
    std::string frame =
        (options.badFirstByte ? std::string("\n") : std::string(1, vorn::sim::kStx)) + text;
    if (!options.noEtx) {
        frame += vorn::sim::kEtx;
    }
    if (options.twoFrames) {
        frame += std::string(1, vorn::sim::kStx) + "SECOND" + vorn::sim::kEtx;
    }
    return frame;
}

// Where the answer is cut, and how long to pause at each cut.
std::vector<std::pair<size_t, long>> Cuts(const Options& options, size_t size) {
    std::vector<std::pair<size_t, long>> cuts;
    if (options.splitRandomSeed >= 0) {
        static std::mt19937 random(static_cast<uint32_t>(options.splitRandomSeed));
        const int count = static_cast<int>(random() % 3);
        for (int i = 0; i < count && size > 1; ++i) {
            cuts.emplace_back(1 + random() % (size - 1), static_cast<long>(random() % 16));
        }
        std::sort(cuts.begin(), cuts.end());
    } else {
        const size_t pieces = static_cast<size_t>(options.splitPieces);
        const size_t piece = (size + pieces - 1) / pieces;
        for (size_t at = piece; at < size; at += piece) {
            cuts.emplace_back(at, options.splitPauseMs);
        }
    }
    return cuts;
}

// Sends the answer to `command`, or its first `share` part of it.
void Answer(int master, const Options& options, const std::string& command, double share = 1.0) {
    if (options.silent) {
        Log("not answering (--silent)");
        return;
    }
    if (options.delayMs > 0) {
        Pause(options.delayMs);
    }
    std::string frame = AnswerFrame(options, command);
    frame.resize(static_cast<size_t>(static_cast<double>(frame.size()) * share));
    size_t start = 0;
    auto cuts = Cuts(options, frame.size());
    cuts.emplace_back(frame.size(), 0);
    for (const auto& [end, pause] : cuts) {
        if (g_stopSignal != 0) {
            return;
        }
        if (!WriteAll(master, frame.substr(start, end - start))) {
            Log("could not send the answer: %s", std::strerror(errno));
            return;
        }
        if (end < frame.size()) {
            Pause(pause);
        }
        start = end;
    }
    Log("answered \"%s\"", Printable(frame));
}

// A link at `path` that may be replaced: one that points into /dev/pts at a
// terminal that is gone, as an emulator that was killed leaves behind.
bool IsStaleLink(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) {
        return false;
    }
    target[n] = '\0';
    struct stat info {};
    return std::strncmp(target, "/dev/pts/", 9) == 0 && ::stat(target, &info) != 0;
}

bool PointsTo(const std::string& path, const std::string& target) {
    char actual[4096];
    const ssize_t n = ::readlink(path.c_str(), actual, sizeof actual - 1);
    return n >= 0 && target == std::string(actual, static_cast<size_t>(n));
}

void MakeRaw(int fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::cfsetispeed(&settings, B115200);
        ::cfsetospeed(&settings, B115200);
        settings.c_cflag |= CLOCAL | CREAD;
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
        ::tcsetattr(fd, TCSANOW, &settings);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    if (!options.logPath.empty()) {
        g_log = std::fopen(options.logPath.c_str(), "w");
        if (g_log == nullptr) {
            std::fprintf(stderr, "vorn-sim: cannot write the log %s: %s\n", options.logPath.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }

    // Stop signals are held back except while waiting, so none is lost
    // between a check and a wait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stopSignals, signal);
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    ::sigprocmask(SIG_BLOCK, &stopSignals, &g_waitMask);
    ::signal(SIGPIPE, SIG_IGN);

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::fprintf(stderr, "vorn-sim: cannot create a pseudo-terminal: %s\n",
                     std::strerror(errno));
        return 1;
    }
    const std::string terminal = ::ptsname(master);
    // Holding the far end open keeps the terminal alive while the program on
    // it closes and reopens its port.
    const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        std::fprintf(stderr, "vorn-sim: cannot open %s: %s\n", terminal.c_str(),
                     std::strerror(errno));
        return 1;
    }
    MakeRaw(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    const std::string& path = options.linkPath;
    if (IsStaleLink(path)) {
        ::unlink(path.c_str());
    }
    if (::symlink(terminal.c_str(), path.c_str()) != 0) {
        const int error = errno;
        std::fprintf(stderr, "vorn-sim: cannot place the link %s: %s%s\n", path.c_str(),
                     std::strerror(error),
                     error == EEXIST ? " (it is not a stale link of vorn-sim; not replaced)" : "");
        return 1;
    }
    std::printf("vorn-sim: listening on %s (%s)\n", path.c_str(), terminal.c_str());
    std::fflush(stdout);
    Log("listening on %s", path + " (" + terminal + ")");

    vorn::sim::FrameReader reader;
    long answered = 0;
    bool hungUp = false;
    while (g_stopSignal == 0 && !hungUp) {
        if (!WaitReadable(master, -1)) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
                Log("read failed: %s", std::strerror(errno));
                break;
            }
            continue;
        }
        for (const FrameEvent& event : reader.Feed(buffer, static_cast<size_t>(n))) {
            switch (event.kind) {
                case FrameEvent::kFrame:
                    Log("received \"%s\"", Printable(event.text));
                    if (options.hangupAfter >= 0 && answered >= options.hangupAfter) {
                        if (options.hangupMidAnswer) {
                            Answer(master, options, event.text, 0.5);
                        }
                        hungUp = true;
                        break;
                    }
                    Answer(master, options, event.text);
                    ++answered;
                    hungUp = !options.hangupMidAnswer && options.hangupAfter >= 0 &&
                             answered >= options.hangupAfter;
                    break;
                case FrameEvent::kStray:
                    Log("ignored bytes outside a frame: \"%s\"", Printable(event.text));
                    break;
                case FrameEvent::kOverlong:
                    Log("dropped a frame longer than its buffer, starting \"%s\"",
                        Printable(event.text.substr(0, 32)));
                    break;
                case FrameEvent::kRestarted:
                    Log("dropped an unfinished frame \"%s\" at a new STX", Printable(event.text));
                    break;
            }
            if (hungUp) {
                break;
            }
        }
    }

    if (hungUp) {
        // A hang-up throws away what the other side has not read yet; let it
        // take the last answer first, as it would from a real line.
        for (int i = 0; i < 100 && g_stopSignal == 0; ++i) {
            int unread = 0;
            if (::ioctl(slave, FIONREAD, &unread) != 0 || unread == 0) {
                break;
            }
            Pause(10);
        }
        // and a moment to finish the read that took it.
        Pause(200);
        Log("hanging up after %s commands", std::to_string(answered));
    } else if (g_stopSignal != 0) {
        Log("stopping on signal %s", std::to_string(static_cast<int>(g_stopSignal)));
    }
    ::close(slave);
    ::close(master);
    if (PointsTo(path, terminal)) {
        ::unlink(path.c_str());
    }
    return 0;
}
