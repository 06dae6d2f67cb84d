// SPDX-License-Identifier: MIT
// The C interface of vorn/vorn.h over the C++ link. Every entry point
// catches what the link throws; texts cross as UTF-8, bytes as they are.
#include "vorn/vorn.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "link_on.h"
#include "utf8_texts.h"
#include "vorn/ports.h"
#include "vorn/serio.h"
#include "vorn/trace.h"
#include "vorn/version.h"

namespace {

// Wide text (UTF-32, or UTF-16 where wchar_t has 16 bits) as UTF-8.
std::string Utf8(const std::wstring& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<uint32_t>(text[i]);
        // Where wchar_t has 16 bits, a high surrogate followed by a low one is joined into one
        // character: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra step of
        // `i` keeps the low half from being written a second time.
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
            const auto low = static_cast<uint32_t>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes carry 4 + 6 + 6 bits: U+FFFD becomes EF BF BD.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Whether a decoded character was written in its shortest form and is one
// that UTF-8 may carry: no overlong forms (C0 80 for NUL), no surrogates,
// nothing above U+10FFFF.
bool IsWellFormed(uint32_t c, int extra) {
    // Indexed by the number of continuation bytes, so `extra` must be 0 to 3; Wide tests `good`
    // first, which keeps its -1 from getting here.
    static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    return c >= kLeast[extra] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// UTF-8 as wide text; a byte that begins no well-formed character stands
// for U+FFFD, and clears `wellFormed` where given.
std::wstring Wide(const std::string& text, bool* wellFormed = nullptr) {
    std::wstring out;
    if (wellFormed != nullptr) {
        *wellFormed = true;
    }
    // The step is taken in the body, because a character takes one to four bytes and a bad byte
    // takes one.
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many continuation bytes follow; -1 marks a byte that cannot
        // lead, which is a stray continuation byte (80 to BF) or F8 and above.
        const int extra = lead < 0x80    ? 0
                          : lead >= 0xF8 ? -1
                          : lead >= 0xF0 ? 3
                          : lead >= 0xE0 ? 2
                          : lead >= 0xC0 ? 1
                                         : -1;
        // The lead's payload bits come first and the loop below shifts in six more per byte: E2 82
        // AC starts as 2, becomes 0x82, then 0x20AC.
        uint32_t c = extra == 0   ? lead
                     : extra == 1 ? lead & 0x1F
                     : extra == 2 ? lead & 0x0F
                                  : lead & 0x07;
        // A sequence cut off by the end of the text fails here, before the loop could read past
        // it.
        bool good = extra >= 0 && i + static_cast<size_t>(extra) < text.size();
        for (int k = 1; good && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            good = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        if (!good || !IsWellFormed(c, extra)) {
            if (wellFormed != nullptr) {
                *wellFormed = false;
            }
            out += static_cast<wchar_t>(0xFFFD);
            // A single byte is skipped, not the whole sequence, so what follows is decoded afresh:
            // E2 41 gives U+FFFD and then "A", and C0 80 gives U+FFFD twice.
            ++i;
            continue;
        }
        i += static_cast<size_t>(extra) + 1;
        // With a 16-bit wchar_t, U+1F600 leaves 0xF600 after the subtraction and is written as
        // D83D DE00, the pair that Utf8 joins again.
        if (sizeof(wchar_t) == 2 && c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (c >> 10));
            out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);
        }
    }
    return out;
}

// Fills a fixed array of a C struct. The length is counted in bytes and one is kept for the
// terminator, so ten bytes into a char[8] leave the first seven and a NUL.
template <size_t N>
void Copy(char (&target)[N], const std::string& text) {
    const size_t length = std::min(text.size(), N - 1);
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

// Returns the code it was given, so that callers can report and return in one statement. The
// caller's `error` may be null; the code is then all that is reported.
int Fill(vorn_error* error, int code, unsigned long systemError, const std::string& message) {
    if (error != nullptr) {
        error->code = code;
        error->system_error = systemError;
        Copy(error->message, message);
    }
    return code;
}

// Bytes as a message shows them: printable ASCII and well-formed UTF-8 as
// they are, any other byte as \xNN.
std::string Visible(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        bool wellFormed = true;
        const size_t lead = static_cast<unsigned char>(bytes[i]);
        // This length is a guess from the lead alone. For a byte that cannot lead it is wrong, but
        // Wide then rejects the piece and just that one byte is escaped; substr also stops at the
        // end of the text, so a cut-off character is rejected too.
        const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        Wide(bytes.substr(i, length), &wellFormed);
        // Control characters and DEL are well-formed UTF-8, so they need a test of their own to be
        // escaped. The bytes 41 0A C3 A9 FF come out as A, \x0a, the two bytes of the accented
        // letter, and \xff.
        if (wellFormed && (lead >= 0x80 || (lead >= 0x20 && lead != 0x7F))) {
            out += bytes.substr(i, length);
            i += length;
            continue;
        }
        static const char kHex[] = "0123456789abcdef";
        out += "\\x";
        out += kHex[lead >> 4];
        out += kHex[lead & 0xF];
        ++i;
    }
    return out;
}

// Overwrites whatever an earlier call left in `error`, so a struct that is used again does not
// keep an old message.
int Succeed(vorn_error* error) {
    return Fill(error, 0, 0, "");
}

int BadArgument(vorn_error* error, const char* what) {
    return Fill(error, VORN_BAD_ARGUMENT, 0, std::string("vorn: ") + what);
}

// Passes the link's observations on to a C callback.
class CTraceBridge final : public vorn::CLinkObserver {
public:
    // Null means no trace is wanted: Tell then does nothing. vorn_set_trace sets this together
    // with `context`.
    vorn_trace_fn function = nullptr;
    void* context = nullptr;

    void Opened(const vorn::CString& device) override {
        // The UTF-8 copy lives until this method returns, so a callback that wants the name later
        // must copy it.
        const std::string text = Utf8(device.Str());
        Tell(VORN_TRACE_OPENED, text.data(), text.size());
    }
    void Purged() override { Tell(VORN_TRACE_PURGED, nullptr, 0); }
    void Written(const uint8_t* bytes, std::size_t count) override {
        Tell(VORN_TRACE_SENT, bytes, count);
    }
    void Received(const uint8_t* bytes, std::size_t count) override {
        Tell(VORN_TRACE_RECEIVED, bytes, count);
    }
    void NothingWaiting() override { Tell(VORN_TRACE_NOTHING_WAITING, nullptr, 0); }
    // `length` here counts the dropped bytes, which are not handed over. A late tail is marked by
    // a non-null pointer to a single byte of 1, so the callback must not read `length` bytes from
    // it.
    void TailDropped(std::size_t count, bool late) override {
        static const char kLate = 1;
        Tell(VORN_TRACE_TAIL_DROPPED, late ? &kLate : nullptr, count);
    }
    // As with a dropped tail, the length comes with a null pointer; the second argument is not
    // passed on.
    void LateAnswerDropped(std::size_t count, uint32_t) override {
        Tell(VORN_TRACE_LATE_ANSWER, nullptr, count);
    }
    void Closed() override { Tell(VORN_TRACE_CLOSED, nullptr, 0); }

    // Set by vorn_set_interrupt and run through Poked, the handler that vorn_new registers with
    // the link.
    vorn_interrupt_fn interrupt = nullptr;
    void* interruptContext = nullptr;
    // A poke woke the call under way on this thread.
    void Interrupted() {
        if (interrupt != nullptr) {
            WhileTelling([this] { interrupt(interruptContext); });
        }
    }

    // Whether the callback is running now on this thread: a call from it
    // into the link is refused.
    bool Telling() const { return m_tellingOn.load() == std::this_thread::get_id(); }

private:
    // Both kinds of callback go through WhileTelling, so Telling also refuses calls made from the
    // interrupt callback.
    void Tell(int event, const void* bytes, size_t length) {
        if (function != nullptr) {
            WhileTelling([&] { function(context, event, bytes, length); });
        }
    }
    // Runs a callback of the caller's, marked as running on this thread.
    template <typename Call>
    void WhileTelling(Call call) {
        // Telling compares this id with the asking thread's, so other threads are not refused
        // while a callback runs. Afterwards a default id is stored, which equals no running
        // thread's.
        m_tellingOn = std::this_thread::get_id();
        call();
        m_tellingOn = std::thread::id();
    }

    // Atomic because any thread that calls into the link reads it, while the thread running a
    // callback writes it.
    std::atomic<std::thread::id> m_tellingOn{};
};

// The calls under way on a link. Closing refuses new ones, and cancels and
// waits for those under way: a cancel raised before such a call took its
// own cancel back is raised again until the call has returned.
class CCallsInFlight {
public:
    // Counts calls but does not make them take turns: several threads may be inside at once. Each
    // true result needs one Leave, which CCallOn sees to; after a false one there must be none.
    bool Enter() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closing) {
            return false;
        }
        ++m_count;
        return true;
    }
    void Leave() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Notified with the mutex held, so CloseOut cannot return, and the link cannot be deleted,
        // while notify_all is still using m_idle.
        if (--m_count == 0) {
            m_idle.notify_all();
        }
    }
    // Once this returns, no counted call is running and Enter refuses new ones, as m_closing is
    // not reset. It must not be run from inside a counted call, whose own count would keep it
    // waiting for ever.
    template <typename Cancel>
    void CloseOut(Cancel cancel) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_closing = true;
        while (m_count != 0) {
            // The mutex is let go while cancelling, since a call that ends needs it in Leave.
            lock.unlock();
            cancel();
            lock.lock();
            // Wakes as soon as the last call leaves; otherwise the loop cancels again after 10 ms.
            // With no calls under way, `cancel` is not run at all.
            m_idle.wait_for(lock, std::chrono::milliseconds(10), [this] { return m_count == 0; });
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_count = 0;
    bool m_closing = false;
};

}  // namespace

// What a C caller's handle points to. The link keeps pointers to `trace` and to this struct (see
// vorn_new), so it must stay at one address for its whole life.
struct vorn_link {
    CVORNSerio serio;
    CTraceBridge trace;
    CCallsInFlight calls;
};

namespace {

int InCallback(vorn_error* error) {
    return Fill(error, VORN_IN_CALLBACK, 0,
                "vorn: a call into the link from its own trace callback is refused");
}

int Closing(vorn_error* error) {
    return Fill(error, VORN_ERR_NOT_OPEN, 0, "++ Error -1008: the link is being closed");
}

// A call on the link, counted while it runs, so that vorn_close on another
// thread can end it and wait for it; false when the link is being closed.
class CCallOn {
public:
    // The constructor does not fail: the caller must test the object and, when it is false, return
    // without touching the link's serio.
    explicit CCallOn(vorn_link& link) : m_link(link), m_entered(link.calls.Enter()) {}
    ~CCallOn() {
        if (m_entered) {
            m_link.calls.Leave();
        }
    }
    CCallOn(const CCallOn&) = delete;
    CCallOn& operator=(const CCallOn&) = delete;
    explicit operator bool() const { return m_entered; }

private:
    vorn_link& m_link;
    bool m_entered;
};

// Runs `body` and turns what it throws into a code; 0 when nothing was.
template <typename Body>
int Guarded(vorn_error* error, Body body) {
    // Declared outside the try block, so that it still holds while the handlers below turn the
    // failure's text into UTF-8.
    const CUtf8Texts utf8;
    try {
        body();
        return Succeed(error);
    } catch (const CVORNRs232IoError& failure) {
        // The exception's own code is passed through unchanged. The system error is set to 0 here;
        // vorn_connect and vorn_ask put the real one in afterwards.
        return Fill(error, failure.m_nCode, 0, Utf8(failure.m_strMessage.Str()));
    } catch (const std::bad_alloc&) {
        return Fill(error, VORN_FAILED, 0, "vorn: out of memory");
    } catch (...) {
        // Catches whatever is left, since no exception may pass into a C caller.
        return Fill(error, VORN_FAILED, 0, "vorn: the library failed");
    }
}

}  // namespace

extern "C" {

const char* vorn_version(void) {
    return VORN_VERSION;
}

// An unknown `which` gives 0, a size that no struct has, so a caller can tell it from a real
// answer.
size_t vorn_struct_size(int which) {
    switch (which) {
        case VORN_STRUCT_ERROR:
            return sizeof(vorn_error);
        case VORN_STRUCT_PORT:
            return sizeof(vorn_port);
        case VORN_STRUCT_FOUND:
            return sizeof(vorn_found);
        default:
            return 0;
    }
}

// The interface's own codes beside the link's (vorn/codes.h).
#define VORN_INTERFACE_CODES(X)                                    \
    X(VORN_BAD_ARGUMENT, "VORN_BAD_ARGUMENT", "a bad argument")    \
    X(VORN_TOO_SMALL, "VORN_TOO_SMALL", "the buffer is too small") \
    X(VORN_FAILED, "VORN_FAILED", "the library failed")            \
    X(VORN_IN_CALLBACK, "VORN_IN_CALLBACK", "a call from the link's own trace callback")

// The link's own table is asked first and the interface's codes after it. Both kinds of text are
// constants here or the link's, and an unknown code still gives a text, where vorn_error_name
// gives null.
const char* vorn_error_text(int code) {
    if (const char* text = vorn::ErrorCodeText(code)) {
        return text;
    }
    switch (code) {
// Expands to one case for each entry of VORN_INTERFACE_CODES, as in vorn_error_name: a code added
// to the list reaches both functions, and a number used twice in it does not compile.
#define VORN_INTERFACE_TEXT(number, name, text) \
    case number:                                \
        return text;
        VORN_INTERFACE_CODES(VORN_INTERFACE_TEXT)
#undef VORN_INTERFACE_TEXT
        default:
            return "unknown code";
    }
}

const char* vorn_error_name(int code) {
    switch (code) {
        case 0:
            return "VORN_OK";
// The C name is the prefix joined to the entry's cName as it is spelled in the list.
#define VORN_LINK_NAME(number, cName, cxxName, text) \
    case number:                                     \
        return "VORN_ERR_" #cName;
            VORN_LINK_CODES(VORN_LINK_NAME)
#undef VORN_LINK_NAME
#define VORN_INTERFACE_NAME(number, name, text) \
    case number:                                \
        return name;
            VORN_INTERFACE_CODES(VORN_INTERFACE_NAME)
#undef VORN_INTERFACE_NAME
        default:
            return nullptr;
    }
}

vorn_link* vorn_open(const char* port, vorn_error* error) {
    return VornOpenWith(nullptr, port, error);
}

}  // extern "C"

namespace {

// `context` is the vorn_link that vorn_new registered, so the cast must match the pointer type
// given there.
void Poked(void* context) {
    static_cast<vorn_link*>(context)->trace.Interrupted();
}

// The link's name from the C caller's: a number n for COMn, else UTF-8 that
// must be well formed. Throws what vorn_connect reports.
vorn::CString PortName(const char* port) {
    const std::string argument(port);
    vorn::CString name;
    const bool number =
        !argument.empty() && argument.find_first_not_of("0123456789+-") == std::string::npos;
    // Signs count as part of a number, so "+3" or "-1" goes to PortFromArgument, which accepts it
    // or says why not, and is not tried as a device name. "COM3" and an empty text take the other
    // way.
    if (number) {
        const std::string why = vorn::PortFromArgument(argument, name);
        if (!why.empty()) {
            throw CVORNRs232IoError(VORN_BAD_ARGUMENT, vorn::CString(Wide("vorn: " + why)));
        }
        return name;
    }
    bool wellFormed = true;
    name = vorn::CString(Wide(argument, &wellFormed));
    if (!wellFormed) {
        // Nothing is opened by a name that would reach the system as other
        // bytes than those given.
        throw CVORNRs232IoError(
            vorn::kErrOpenPort,
            vorn::CString(Wide("++ Error -1001: Couldn't open port " + Visible(argument) +
                               "\nthe name is not valid UTF-8")));
    }
    return name;
}

}  // namespace

vorn_link* VornOpenWith(const std::function<void(CVORNSerio&)>& prepare, const char* port,
                        vorn_error* error) {
    if (port == nullptr) {
        BadArgument(error, "no port given");
        return nullptr;
    }
    // From here on the link must be released on each failing path, as the caller gets null and has
    // nothing to free.
    vorn_link* link = vorn_new(error);
    if (link == nullptr) {
        return nullptr;
    }
    if (prepare) {
        const int code = Guarded(error, [&] { prepare(link->serio); });
        if (code != 0) {
            // vorn_close takes no error struct, so what Guarded reported about `prepare` stays in
            // `error`.
            vorn_close(link);
            return nullptr;
        }
    }
    if (vorn_connect(link, port, error) != 0) {
        vorn_abandon(link);  // nothing was opened: nothing to touch
        return nullptr;
    }
    return link;
}

extern "C" {

vorn_link* vorn_new(vorn_error* error) {
    vorn_link* link = nullptr;
    Guarded(error, [&] {
        // Owned by the unique_ptr until both handlers are set: if anything throws, the half-made
        // link is freed and null is returned. The address given to the handlers stays valid after
        // release, which moves nothing.
        auto made = std::make_unique<vorn_link>();
        made->serio.SetObserver(&made->trace);
        made->serio.SetInterruptHandler(Poked, made.get());
        link = made.release();
    });
    return link;
}

int vorn_connect(vorn_link* link, const char* port, vorn_error* error) {
    if (link == nullptr || port == nullptr) {
        return BadArgument(error, "vorn_connect needs a link and a port");
    }
    if (link->trace.Telling()) {
        return InCallback(error);
    }
    // Taken after the callback check and held until the function returns, so that vorn_close on
    // another thread waits for all that follows.
    const CCallOn call(*link);
    if (!call) {
        return Closing(error);
    }
    unsigned long systemError = 0;
    const int code = Guarded(error, [&] {
        const vorn::CString name = PortName(port);
        if (link->serio.IsOpen()) {
            throw CVORNRs232IoError(VORN_BAD_ARGUMENT,
                                    vorn::CString(Wide("vorn: the link is open already")));
        }
        // Open reports by its return value. It is turned into an exception so that Guarded handles
        // it like the other failures, with the same code and text.
        if (link->serio.Open(name) != 0) {
            // Kept aside because the exception does not carry it and Guarded writes 0. It stays 0
            // when the name was refused or the link was open already, as no system call failed
            // then.
            systemError = link->serio.SystemError();
            throw CVORNRs232IoError(link->serio.LastError(), link->serio.LastErrorText());
        }
    });
    if (code != 0 && error != nullptr) {
        error->system_error = systemError;
    }
    return code;
}

// Neither refused in a callback nor counted as a call, so it can reach a link that is busy on
// another thread. vorn_close does not wait for it: the caller must keep the link alive until it
// returns.
void vorn_poke(vorn_link* link) {
    if (link != nullptr) {
        link->serio.Poke();
    }
}

// A null `interrupt` turns the callback off.
int vorn_set_interrupt(vorn_link* link, vorn_interrupt_fn interrupt, void* context,
                       vorn_error* error) {
    if (link == nullptr) {
        return BadArgument(error, "vorn_set_interrupt needs a link");
    }
    if (link->trace.Telling()) {
        return InCallback(error);
    }
    link->trace.interrupt = interrupt;
    link->trace.interruptContext = context;
    return Succeed(error);
}

int vorn_settle(vorn_link* link, vorn_error* error) {
    if (link == nullptr) {
        return BadArgument(error, "vorn_settle needs a link");
    }
    if (link->trace.Telling()) {
        return InCallback(error);
    }
    const CCallOn call(*link);
    if (!call) {
        return Closing(error);
    }
    return Guarded(error, [&] { link->serio.DropLateAnswer(); });
}

// Unlike vorn_close_checked, it does not cancel or wait for calls under way, so none may be
// running on the link.
void vorn_abandon(vorn_link* link) {
    if (link != nullptr) {
        link->serio.Abandon();
        delete link;
    }
}

}  // extern "C"

extern "C" {

int vorn_ask(vorn_link* link, const void* command, size_t length, void* answer, size_t capacity,
             size_t* answer_length, vorn_error* error) {
    // A null pointer is accepted for the command or the answer when its size is 0; the place for
    // the answer's length is required.
    if (link == nullptr || (command == nullptr && length != 0) ||
        (answer == nullptr && capacity != 0) || answer_length == nullptr) {
        return BadArgument(error,
                           "vorn_ask needs a link, the command, the answer's buffer "
                           "and where to put its length");
    }
    *answer_length = 0;
    if (link->trace.Telling()) {
        return InCallback(error);
    }
    // Outlives the reads of SystemError and LastAnswerBytes below, so the link cannot be deleted
    // between the exchange and the copying of its results.
    const CCallOn call(*link);
    if (!call) {
        return Closing(error);
    }
    const int code = Guarded(error, [&] {
        vorn::CString text;
        // The length is the link's to check before anything is copied; no
        // buffer at all for an empty command (NULL, 0) is allowed.
        link->serio.AskBytes(static_cast<const char*>(command), length, text);
    });
    if (error != nullptr && code != 0) {
        error->system_error = link->serio.SystemError();
    }
    // A reference into the link, not a copy. Its full size is reported whatever the code, even
    // when the buffer is not filled.
    const std::string& bytes = link->serio.LastAnswerBytes();
    *answer_length = bytes.size();
    // Beside success, -1014 alone goes on to hand over the bytes; with other failures the caller's
    // buffer is left as it was.
    if (code != 0 && code != -1014) {
        return code;
    }
    if (capacity != 0 && !bytes.empty()) {  // answer may be NULL when it has no room
        std::memcpy(answer, bytes.data(), std::min(bytes.size(), capacity));
    }
    // The part that fits has been copied: a 10-byte answer with room for 8 leaves 8 bytes, a
    // length of 10 and VORN_TOO_SMALL. With -1014 that code is returned instead, as it tells more
    // than the lack of room.
    if (bytes.size() > capacity) {
        return code != 0 ? code : Fill(error, VORN_TOO_SMALL, 0, "vorn: the answer does not fit");
    }
    return code;
}

// Like vorn_poke it is not counted, so the caller must see that the link is not closed and freed
// meanwhile.
void vorn_cancel(vorn_link* link) {
    if (link != nullptr) {
        link->serio.Cancel();
    }
}

void vorn_close(vorn_link* link) {
    vorn_close_checked(link, nullptr);
}

// Frees the link even when closing it fails; VORN_IN_CALLBACK is the one result that leaves it
// alive. A null link counts as closed.
int vorn_close_checked(vorn_link* link, vorn_error* error) {
    if (link == nullptr) {
        return Succeed(error);
    }
    // A callback runs inside a call that is still counted, so going on would wait for that very
    // call to end, and then delete the link beneath it.
    if (link->trace.Telling()) {
        return InCallback(error);
    }
    link->calls.CloseOut([link] { link->serio.Cancel(); });
    int code = 0;
    const CUtf8Texts utf8;
    try {
        code = link->serio.Close();
        if (code != 0) {
            // The code, system error and text are copied out now, because the link that holds them
            // is deleted below.
            Fill(error, code, link->serio.SystemError(), Utf8(link->serio.LastErrorText().Str()));
        }
    } catch (...) {
        code = Fill(error, VORN_FAILED, 0, "vorn: the library failed");
    }
    delete link;
    return code != 0 ? code : Succeed(error);
}

int vorn_set_receive_mode(vorn_link* link, int mode, vorn_error* error) {
    // The callback check comes first, so a bad mode given from a callback reports
    // VORN_IN_CALLBACK; the null test guards the look at the link.
    if (link != nullptr && link->trace.Telling()) {
        return InCallback(error);
    }
    if (link == nullptr ||
        (mode != VORN_RECEIVE_FIXED && mode != VORN_RECEIVE_AS_SOON_AS_COMPLETE)) {
        return BadArgument(error,
                           "vorn_set_receive_mode needs a link and VORN_RECEIVE_FIXED or "
                           "VORN_RECEIVE_AS_SOON_AS_COMPLETE");
    }
    const CCallOn call(*link);
    if (!call) {
        return Closing(error);
    }
    return Guarded(error, [&] {
        link->serio.SetReceiveMode(mode == VORN_RECEIVE_FIXED
                                       ? CVORNSerio::kReceiveFixedSchedule
                                       : CVORNSerio::kReceiveAsSoonAsComplete);
    });
}

int vorn_set_quiet_budget(vorn_link* link, unsigned long milliseconds, vorn_error* error) {
    if (link != nullptr && link->trace.Telling()) {
        return InCallback(error);
    }
    // The upper limit matters where unsigned long has 64 bits: 0x100000000 would become 0 in the
    // cast to uint32_t, the very value refused here.
    if (link == nullptr || milliseconds == 0 || milliseconds > 0xFFFFFFFFul) {
        return BadArgument(error, "vorn_set_quiet_budget needs a link and 1 ms or more");
    }
    const CCallOn call(*link);
    if (!call) {
        return Closing(error);
    }
    return Guarded(error, [&] { link->serio.SetQuietBudget(static_cast<uint32_t>(milliseconds)); });
}

int vorn_set_tail_wait(vorn_link* link, unsigned long milliseconds, vorn_error* error) {
    if (link != nullptr && link->trace.Telling()) {
        return InCallback(error);
    }
    // 0 is allowed here, unlike for the quiet budget. The message spells out 5100 apart from the
    // constant that is tested, so the two must be changed together.
    if (link == nullptr || milliseconds > CVORNSerio::kMaxTailWaitMs) {
        return BadArgument(error, "vorn_set_tail_wait needs a link and 0 to 5100 ms");
    }
    const CCallOn call(*link);
    if (!call) {
        return Closing(error);
    }
    return Guarded(error, [&] { link->serio.SetTailWait(static_cast<uint32_t>(milliseconds)); });
}

// A null `trace` turns tracing off.
int vorn_set_trace(vorn_link* link, vorn_trace_fn trace, void* context, vorn_error* error) {
    if (link == nullptr) {
        return BadArgument(error, "vorn_set_trace needs a link");
    }
    if (link->trace.Telling()) {
        return InCallback(error);
    }
    link->trace.function = trace;
    link->trace.context = context;
    return Succeed(error);
}

int vorn_list_ports(vorn_port* ports, size_t capacity, size_t* count, vorn_error* error) {
    if ((ports == nullptr && capacity != 0) || count == nullptr) {
        return BadArgument(error, "vorn_list_ports needs room for the ports and their count");
    }
    *count = 0;
    std::vector<vorn::PortInfo> found;
    const int code = Guarded(error, [&] { found = vorn::ListPorts(); });
    if (code != 0) {
        return code;
    }
    *count = found.size();
    // Fills what fits while *count tells the full number: five ports with room for three give
    // three entries, a count of 5 and VORN_TOO_SMALL. Null with a capacity of 0 therefore just
    // counts.
    for (size_t i = 0; i < found.size() && i < capacity; ++i) {
        const vorn::PortInfo& info = found[i];
        vorn_port& port = ports[i];
        port = vorn_port{};
        port.kind = static_cast<int>(info.kind);
        Copy(port.name, info.name);
        Copy(port.device, info.device);
        Copy(port.driver, info.driver);
        port.vendor_id = info.vendorId;
        port.product_id = info.productId;
        Copy(port.serial, info.serial);
        Copy(port.product, info.product);
        Copy(port.link_target, info.linkTarget);
    }
    return found.size() > capacity ? Fill(error, VORN_TOO_SMALL, 0, "vorn: more ports than room")
                                   : 0;
}

// A snapshot of the ports, owned by the caller until vorn_port_list_free; ports that come or go
// later do not change it.
struct vorn_port_list {
    std::vector<vorn::PortInfo> ports;
};

vorn_port_list* vorn_port_list_get(vorn_error* error) {
    vorn_port_list* list = nullptr;
    Guarded(error, [&] {
        auto made = std::make_unique<vorn_port_list>();
        made->ports = vorn::ListPorts();
        list = made.release();
    });
    return list;
}

size_t vorn_port_list_count(const vorn_port_list* list) {
    return list != nullptr ? list->ports.size() : 0;
}

// The text belongs to the list and is valid until the list is freed. A bad index or field gives
// "", which looks the same as a field that is empty.
const char* vorn_port_list_text(const vorn_port_list* list, size_t index, int field) {
    if (list == nullptr || index >= list->ports.size()) {
        return "";
    }
    const vorn::PortInfo& port = list->ports[index];
    switch (field) {
        case VORN_FIELD_NAME:
            return port.name.c_str();
        case VORN_FIELD_DEVICE:
            return port.device.c_str();
        case VORN_FIELD_DRIVER:
            return port.driver.c_str();
        case VORN_FIELD_SERIAL:
            return port.serial.c_str();
        case VORN_FIELD_PRODUCT:
            return port.product.c_str();
        case VORN_FIELD_LINK_TARGET:
            return port.linkTarget.c_str();
        default:
            return "";
    }
}

// 0 stands for a bad index or field, but may also be the port's own value.
unsigned long vorn_port_list_number(const vorn_port_list* list, size_t index, int field) {
    if (list == nullptr || index >= list->ports.size()) {
        return 0;
    }
    const vorn::PortInfo& port = list->ports[index];
    switch (field) {
        case VORN_FIELD_KIND:
            return static_cast<unsigned long>(port.kind);
        case VORN_FIELD_VENDOR_ID:
            return port.vendorId;
        case VORN_FIELD_PRODUCT_ID:
            return port.productId;
        default:
            return 0;
    }
}

void vorn_port_list_free(vorn_port_list* list) {
    delete list;
}

int vorn_find(unsigned long timeout_ms, vorn_found* found, size_t capacity, size_t* count,
              vorn_error* error) {
    // The limit of one hour also keeps the cast to long below from overflowing.
    if ((found == nullptr && capacity != 0) || count == nullptr || timeout_ms == 0 ||
        timeout_ms > 3600000) {
        return BadArgument(error,
                           "vorn_find needs 1 to 3600000 ms, room for the ports found "
                           "and their count");
    }
    *count = 0;
    std::vector<vorn::ProbeResult> results;
    const int code = Guarded(error, [&] {
        // As many at once as a program can spare descriptors for on any system.
        constexpr size_t kAtOnce = 32;
        results = vorn::ProbePorts(vorn::ListPorts(), static_cast<long>(timeout_ms), kAtOnce);
    });
    if (code != 0) {
        return code;
    }
    // Counts the ports that answered, apart from their place in `results`, so the entries are
    // filled without gaps.
    size_t answered = 0;
    for (const vorn::ProbeResult& result : results) {
        if (result.outcome != vorn::ProbeResult::kAnswered) {
            continue;
        }
        if (answered < capacity) {
            vorn_found& entry = found[answered];
            entry = vorn_found{};
            Copy(entry.port, result.port.name);
            // The answer is raw bytes without a terminator, cut to the size of the array;
            // answer_length says how many are valid.
            entry.answer_length = std::min(result.text.size(), sizeof entry.answer);
            std::memcpy(entry.answer, result.text.data(), entry.answer_length);
        }
        // Goes on counting past `capacity`, so that *count tells how much room a full answer
        // needs.
        ++answered;
    }
    *count = answered;
    return answered > capacity ? Fill(error, VORN_TOO_SMALL, 0, "vorn: more ports than room") : 0;
}

}  // extern "C"
