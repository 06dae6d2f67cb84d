// SPDX-License-Identifier: MIT
#include "vorn/serio.h"

#include <algorithm>
#include <array>

#include "link_internals.h"
#include "net/tcp_transport.h"
#include "receive_schedule.h"
#include "transport.h"
#include "transport_table.h"
#include "vorn/trace.h"

using vorn::IoOutcome;

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
// STX, the longest command and ETX, and the 0 byte that ends the frame buffer.
constexpr size_t kFrameBufferBytes = 256;
static_assert(kFrameBufferBytes >= CVORNSerio::kMaxCommandLength + 3, "a frame must fit");

// Both read failures say "written", as the controller's tools have always
// printed them: scripts and people match on these texts.
constexpr wchar_t kReadFailedFormat[] = L"Failed on ReadFile to %s, num bytes written %d\n%s";

// A read that finished, at once or after its wait, with bytes.
bool Brought(const IoOutcome& outcome) {
    return (outcome.status == IoOutcome::kDone || outcome.status == IoOutcome::kDoneAfterWait) &&
           outcome.count != 0;
}

}  // namespace

struct CVORNSerio::CState {
    CString givenPort;  // as the caller named it, for the advice on a failed open
    std::string lastAnswerBytes;
    vorn::CLinkObserver* observer = nullptr;
    uint32_t quietBudgetMs = kMaxQuietMs;
    uint32_t tailWaitMs = 0;
    EReceiveMode receiveMode = kReceiveFixedSchedule;
    bool transportGiven = false;  // kept whatever name Open is given
    // What the link has seen of the device's tails since Open.
    bool tailProbed = false;   // the line was watched after an answer
    bool probeOwed = false;    // ... or will be, before the next command
    bool tailsAtOnce = false;  // bytes followed an answer within the watch
    bool tailPending = false;  // the last answer was complete; its tail is still to come
    uint64_t answerEndUs = 0;  // when it was, on the port's clock
    // A command went out and its ask ended before the answer's ETX was
    // read: the line owes that answer until its ETX or its window is over.
    bool answerOwed = false;
    uint64_t sentUs = 0;              // when that command went out
    uint64_t lastArrivalUs = 0;       // when bytes of its answer last came, 0 for none
    bool cancelledSinceSent = false;  // its ask, or the wait for it, ended by a cancel
    vorn::CCancel cancel;
    int callDepth = 0;  // calls of the link's under way on this thread
};

namespace {

// A call of the link's own, from outside: the outermost one takes a cancel
// that came while nothing was under way back.
class CCallScope {
public:
    CCallScope(vorn::CCancel& cancel, int& depth) : m_depth(depth) {
        if (m_depth++ == 0) {
            cancel.Clear();
        }
    }
    ~CCallScope() { --m_depth; }
    CCallScope(const CCallScope&) = delete;
    CCallScope& operator=(const CCallScope&) = delete;

private:
    int& m_depth;
};

}  // namespace

// Until Open picks the one its name asks for, the link stands on the
// platform's serial port, closed.
CVORNSerio::CVORNSerio()
    : m_port(vorn::CreatePlatformSerialPort()), m_state(std::make_unique<CState>()) {
    m_strName = L"Rs232";
    m_port->SetCancel(&m_state->cancel);
}

CVORNSerio::~CVORNSerio() {
    Close();
}

void vorn::CLinkInternals::UseTransport(CVORNSerio& link, std::unique_ptr<CTransport> transport) {
    link.m_port = std::move(transport);
    link.m_port->SetCancel(&link.m_state->cancel);
    link.m_state->transportGiven = true;
}

void vorn::CLinkInternals::ForgetOwedAnswer(CVORNSerio& link) {
    link.m_state->answerOwed = false;
}

int32_t CVORNSerio::AskBytes(const char* command, std::size_t length, CString& answer) {
    const CCallScope call(m_state->cancel, m_state->callDepth);
    SendCmdBytes(command, length);
    return GetResponse(answer);
}

void CVORNSerio::Poke() noexcept {
    m_state->cancel.Poke();
}

void CVORNSerio::SetInterruptHandler(void (*handler)(void* context), void* context) {
    m_state->cancel.SetPokeHandler(handler, context);
}

void CVORNSerio::Abandon() {
    if (m_bOpen) {
        m_port->Abandon();
        m_bOpen = false;
        m_state->answerOwed = false;
    }
}

bool CVORNSerio::Connected() const {
    return m_bOpen && m_port->IsOpen();
}

CVORNSerio::CString CVORNSerio::LookupSystemErrorText(uint32_t error) {
    CString text;
    uint32_t failure = 0;
    if (m_port->DescribeSystemError(error, text, failure)) {
        const std::wstring& full = text.Str();
        return CString(full.substr(0, full.find(L'\r')));
    }
    const CString none = CString::Formatted(
        L"No translation found for error code %d, Formatmessage: %d", error & 0xFFFFu, failure);
    std::string meaning;
    return m_port->MeaningOf(error, meaning) ? vorn::WithMeaning(none, meaning) : none;
}

int32_t CVORNSerio::Open(CString portName) {
    m_nLastError = vorn::kOk;
    if (m_bOpen) {
        return vorn::kOk;
    }
    const CCallScope call(m_state->cancel, m_state->callDepth);
    if (!m_state->transportGiven) {
        m_port = vorn::CreateTransportFor(portName);
        m_port->SetCancel(&m_state->cancel);
    }
    m_strDevice = m_port->DevicePath(portName);
    m_state->givenPort = portName;
    const vorn::OpenOutcome outcome =
        m_port->Open(m_strDevice, {kBaudRate, kDataBits, kQueueBytes});
    if (outcome.failedStep != vorn::OpenOutcome::kOpened) {
        if (m_state->cancel.Raised()) {
            return Fail(vorn::kErrCancelled, 0, L"Cancelled on %s", m_strDevice);
        }
        return FailToOpen(outcome.failedStep, outcome.systemError);
    }

    m_bOpen = true;
    m_state->tailProbed = false;
    m_state->probeOwed = false;
    m_state->tailsAtOnce = false;
    m_state->tailPending = false;
    m_state->answerOwed = false;
    if (m_state->observer != nullptr) {
        m_state->observer->Opened(m_strDevice);
    }
    if (m_state->receiveMode == kReceiveAsSoonAsComplete) {
        m_port->PreferLowLatency(true);
    }
    return m_nLastError;
}

namespace {
// A network address given without its scheme is opened as a device name
// and is not found: say how to write it. Else what the port can tell.
std::string OpenAdviceFor(const vorn::CString& given, const vorn::CTransport& port,
                          const vorn::CString& device, uint32_t systemError) {
    const std::string name = vorn::ToAnsiBytes(given);
    std::string host;
    std::string tcpPort;
    if (name.find_first_of("/\\") == std::string::npos &&
        vorn::SplitAddress(name, host, tcpPort).empty()) {
        return "For a network port, give its scheme: socket://" + name +
               " (raw TCP) or rfc2217://" + name + " (Telnet, RFC 2217)";
    }
    return port.OpenAdvice(device, systemError);
}
}  // namespace

// The code and message of each step of opening that may fail.
int32_t CVORNSerio::FailToOpen(uint32_t step, uint32_t systemError) {
    struct StepFailure {
        int32_t code;
        const wchar_t* format;
    };
    static const StepFailure kFailures[] = {
        {vorn::kErrOpenPort, L"Couldn't open port %s\n%s"},
        {vorn::kErrSetTimeouts, L"Couldn't set timeout values for %s\n%s"},
        // Reads like the time-out message, as the controller's tools have always shown it.
        {vorn::kErrGetLineSettings, L"Couldn't set timeout values for %s\n%s"},
        {vorn::kErrSetLineSettings, L"Couldn't set baud rate or number of bits on %s\n%s"},
    };
    const StepFailure& failure = kFailures[step - vorn::OpenOutcome::kOpen];
    CString reason = LookupSystemErrorText(systemError);
    if (step == vorn::OpenOutcome::kOpen) {
        const std::string advice =
            OpenAdviceFor(m_state->givenPort, *m_port, m_strDevice, systemError);
        if (!advice.empty()) {
            reason = CString(reason.Str() + L"\n" +
                             vorn::FromAnsiBytes(advice.data(), advice.size()).Str());
        }
    }
    return Fail(failure.code, systemError, failure.format, m_strDevice, reason);
}

void CVORNSerio::SetTailWait(uint32_t ms) {
    m_state->tailWaitMs = ms < kMaxTailWaitMs ? ms : kMaxTailWaitMs;
}

uint32_t CVORNSerio::TailWait() const {
    return m_state->tailWaitMs;
}

void CVORNSerio::SetQuietBudget(uint32_t milliseconds) {
    m_state->quietBudgetMs = milliseconds ? milliseconds : 1;
}

void CVORNSerio::SetObserver(vorn::CLinkObserver* observer) {
    m_state->observer = observer;
}

const std::string& CVORNSerio::LastAnswerBytes() const {
    return m_state->lastAnswerBytes;
}

void CVORNSerio::SetReceiveMode(EReceiveMode mode) {
    m_state->receiveMode = mode;
    if (Connected()) {
        m_port->PreferLowLatency(mode == kReceiveAsSoonAsComplete);
    }
}

int32_t CVORNSerio::Close() {
    m_nLastError = vorn::kOk;
    m_dwSysError = 0;
    if (!Connected()) {
        return vorn::kOk;
    }
    // The answer the line still owes would go to the next program on the
    // port: it is let come first, unless a cancel ended the ask that left it.
    try {
        DropLateAnswer();
    } catch (const CVORNRs232IoError&) {
        // Cancelled: the port closes now.
        m_nLastError = vorn::kOk;
        m_dwSysError = 0;
    }
    m_state->tailPending = false;
    m_state->answerOwed = false;
    if (m_state->observer != nullptr) {
        m_state->observer->Closed();
    }
    uint32_t error = 0;
    if (m_port->Close(error)) {
        m_bOpen = false;
        return m_nLastError;
    }
    // Where the system has let go of the handle even though closing failed,
    // the link lets go too and never closes it a second time.
    m_bOpen = m_port->IsOpen();
    return Fail(vorn::kErrClosePort, error, L"Couldn't close port %s properly\n%s", m_strDevice,
                LookupSystemErrorText(error));
}

CVORNSerio::ECommandFit CVORNSerio::FitOfCommand(const std::string& command,
                                                 std::size_t* frameByteAt) {
    return FitOfCommand(command.data(), command.size(), frameByteAt);
}

CVORNSerio::ECommandFit CVORNSerio::FitOfCommand(const char* command, std::size_t length,
                                                 std::size_t* frameByteAt) {
    if (length > static_cast<size_t>(kMaxCommandLength)) {
        return kCommandTooLong;
    }
    // A command holding STX or ETX would reach the controller as other
    // frames than the one sent, and NUL ends the text on the way.
    const char* const end = command + length;
    const char* const frameByte =
        std::find_if(command, end, [](char c) { return c == '\0' || c == kStx || c == kEtx; });
    if (frameByte == end) {
        return kCommandFits;
    }
    if (frameByteAt != nullptr) {
        *frameByteAt = static_cast<size_t>(frameByte - command);
    }
    return kCommandHoldsFrameByte;
}

void CVORNSerio::Cancel() noexcept {
    m_state->cancel.Raise();
}

void CVORNSerio::RaiseCancelled() {
    m_state->cancelledSinceSent = true;
    Raise(vorn::kErrCancelled, 0, L"Cancelled on %s", m_strDevice);
}

int32_t CVORNSerio::SendCmd(CString command) {
    const CCallScope call(m_state->cancel, m_state->callDepth);
    if (!Connected()) {
        Raise(vorn::kErrNotOpen, 0, L"Cannot do a SendCmd, Device %s not opened", m_strDevice);
    }
    // Every byte of the converted command is framed: a character may take
    // more than one byte in the code page, so the limit counts bytes.
    const std::string bytes = vorn::ToAnsiBytes(command);
    return SendFrame(bytes.data(), bytes.size());
}

int32_t CVORNSerio::SendCmdBytes(const std::string& command) {
    return SendCmdBytes(command.data(), command.size());
}

int32_t CVORNSerio::SendCmdBytes(const char* command, std::size_t length) {
    const CCallScope call(m_state->cancel, m_state->callDepth);
    if (!Connected()) {
        Raise(vorn::kErrNotOpen, 0, L"Cannot do a SendCmd, Device %s not opened", m_strDevice);
    }
    return SendFrame(command, length);
}

int32_t CVORNSerio::SendFrame(const char* bytes, std::size_t size) {
    size_t frameByte = 0;
    switch (FitOfCommand(bytes, size, &frameByte)) {
        case kCommandTooLong:
            // The count as text: a length past 32 bits is told as it is.
            Raise(vorn::kErrCommandTooLong, 0,
                  L"Command of %s bytes is too long for %s, at most %d fit a frame",
                  std::to_wstring(size), m_strDevice, kMaxCommandLength);
        case kCommandHoldsFrameByte:
            Raise(vorn::kErrFrameByteInCommand, 0,
                  L"Command holds a frame byte (STX, ETX or NUL) at byte %d and is not sent to %s",
                  static_cast<int>(frameByte + 1), m_strDevice);
        case kCommandFits:
            break;
    }

    ResyncAfterUnansweredCommand();
    PurgeAfterLastAnswer();
    if (m_state->cancel.Raised()) {
        RaiseCancelled();
    }

    std::array<uint8_t, kFrameBufferBytes> frame{};
    frame[0] = kStx;
    std::copy_n(bytes, size, frame.begin() + 1);
    frame[size + 1] = kEtx;
    const uint32_t frameLength = static_cast<uint32_t>(size) + 2;

    const IoOutcome outcome = m_port->Write(frame.data(), frameLength, kWriteWaitMs);
    // From here on an answer may come, whatever became of the write.
    m_state->answerOwed = true;
    m_state->sentUs = m_port->Clock().NowUs();
    m_state->lastArrivalUs = 0;
    m_state->cancelledSinceSent = false;
    if (m_state->observer != nullptr && outcome.count != 0) {
        m_state->observer->Written(frame.data(), std::min(outcome.count, frameLength));
    }
    if (outcome.status == IoOutcome::kDone) {
        return vorn::kOk;
    }
    m_dwSysError = outcome.systemError;
    if (outcome.status == IoOutcome::kCancelled) {
        RaiseCancelled();
    }
    if (outcome.status == IoOutcome::kTimedOut) {
        Raise(vorn::kErrWriteTimeout, m_dwSysError, L"WriteFile timed out\n%s", m_strDevice);
    }
    // Only a write that moved nothing counts as failed after its wait; one
    // refused at once is as much a failure as one that failed later.
    if (outcome.status == IoOutcome::kDoneAfterWait && outcome.count != 0) {
        return vorn::kOk;
    }
    Raise(vorn::kErrWriteFailed, m_dwSysError,
          L"Failed on WriteFile to %s, num bytes written %d\n%s", m_strDevice, outcome.count,
          LookupSystemErrorText(m_dwSysError));
}

uint32_t CVORNSerio::ReadData(uint8_t* buffer) {
    const CCallScope call(m_state->cancel, m_state->callDepth);
    const uint32_t count = ReadWaiting(buffer);
    // A caller that assembles answers itself has had this one whole once
    // its ETX is read.
    NoteArrival(buffer, count);
    return count;
}

uint32_t CVORNSerio::ReadWaiting(uint8_t* buffer) {
    if (!Connected()) {
        // "Divice" as the controller's tools have always printed it: scripts
        // and people match on the text.
        Raise(vorn::kErrNotOpen, 0, L"Cannot do a ReadFile, Divice %s not opened", m_strDevice);
    }
    if (m_state->cancel.Raised()) {
        RaiseCancelled();
    }
    uint32_t waiting = 0;
    if (!m_port->BytesWaiting(waiting)) {
        // Read anyway, so that a broken line is reported with the system's
        // reason rather than as a silent lack of answer.
        waiting = kMaxChunk;
    }
    if (waiting == 0) {
        if (m_state->observer != nullptr) {
            m_state->observer->NothingWaiting();
        }
        return 0;
    }

    const IoOutcome outcome = m_port->Read(buffer, std::min(waiting, kMaxChunk), kReadWaitMs);
    if (m_state->observer != nullptr) {
        if (Brought(outcome)) {
            m_state->observer->Received(buffer, outcome.count);
        } else if (outcome.status == IoOutcome::kDone) {
            m_state->observer->NothingWaiting();
        }
    }
    m_dwSysError = (outcome.status == IoOutcome::kDone && outcome.count != 0) ? m_dwSysError
                                                                              : outcome.systemError;
    switch (outcome.status) {
        case IoOutcome::kDone:
            return outcome.count;
        case IoOutcome::kRefused:
            Raise(vorn::kErrReadRequestFailed, m_dwSysError, kReadFailedFormat, m_strDevice,
                  outcome.count, LookupSystemErrorText(m_dwSysError));
        case IoOutcome::kTimedOut:
            Raise(vorn::kErrReadTimeout, m_dwSysError,
                  L"ReadFile timed out on %s, num bytes read %d\n%s", m_strDevice, outcome.count,
                  LookupSystemErrorText(m_dwSysError));
        case IoOutcome::kCancelled:
            RaiseCancelled();
        case IoOutcome::kDoneAfterWait:
            if (outcome.count != 0) {
                return outcome.count;
            }
            break;
        case IoOutcome::kFailed:
            break;
    }
    Raise(vorn::kErrReadFailed, m_dwSysError, kReadFailedFormat, m_strDevice, outcome.count,
          LookupSystemErrorText(m_dwSysError));
}

// Purges before a command. After a complete answer the line is first watched
// for the rest of its tail, where one is expected; what the purge then finds
// came later than the watch, and tells of a device that sends more than one
// frame per command.
void CVORNSerio::PurgeAfterLastAnswer() {
    const bool afterAnswer = m_state->tailPending;
    m_state->tailPending = false;
    if (afterAnswer && m_state->probeOwed) {
        ProbeForTail(m_state->answerEndUs + m_port->TailWindowMicroseconds());
    }
    m_state->probeOwed = false;
    const uint64_t windowUs =
        std::max<uint64_t>(m_port->TailWindowMicroseconds(), uint64_t{m_state->tailWaitMs} * 1000);
    const uint64_t windowEndUs = m_state->answerEndUs + windowUs;
    const bool watched = afterAnswer && (m_state->tailWaitMs != 0 || m_state->tailsAtOnce);
    if (watched) {
        WatchForTail(windowEndUs);
    }
    const uint32_t dropped = m_port->Purge();
    if (m_state->observer != nullptr) {
        m_state->observer->Purged();
    }
    if (!afterAnswer || dropped == 0) {
        return;
    }
    if (m_port->Clock().NowUs() < windowEndUs) {
        // Within the window: the tail's first bytes; the rest may follow.
        m_state->tailsAtOnce = true;
        if (m_state->observer != nullptr) {
            m_state->observer->TailDropped(dropped, false);
        }
        WatchForTail(windowEndUs);
        m_port->Purge();
        return;
    }
    // After the window. Late when the line was watched up to now; where the
    // caller came back only after the window, late unless the device is
    // known (or said) to send tails, which the purge has then dropped.
    const bool late = watched || (!m_state->tailsAtOnce && m_state->tailWaitMs == 0);
    if (m_state->observer != nullptr) {
        m_state->observer->TailDropped(dropped, late);
    }
    if (late && m_state->receiveMode == kReceiveAsSoonAsComplete) {
        Raise(vorn::kErrLateTail, 0,
              L"VORN on %s sent %d bytes after an answer, more than %d ms after it: answers may "
              L"be shifted, so the command is not sent. Set a tail wait (vorn-cmd --tail-wait MS) "
              L"longer than the device takes to send them",
              m_strDevice, dropped, static_cast<int>((windowUs + 999) / 1000));
    }
}

// Drops what comes until `untilUs` on the port's clock, and for as long after
// it as bytes keep coming within the line's window (at most kMostTailWatchUs
// more): the tail ends when the line has been quiet that long.
void CVORNSerio::WatchForTail(uint64_t untilUs) {
    constexpr uint64_t kMostTailWatchUs = 500000;
    const vorn::CClock& clock = m_port->Clock();
    const uint64_t windowUs = m_port->TailWindowMicroseconds();
    const uint64_t lastUs = untilUs + kMostTailWatchUs;
    vorn::CDeadline deadline = vorn::CDeadline::At(clock, untilUs);
    uint32_t dropped = 0;
    for (uint64_t leftUs = deadline.LeftUs(UINT32_MAX); leftUs > 0;
         leftUs = deadline.LeftUs(UINT32_MAX)) {
        uint32_t waitedUs = 0;
        if (m_state->cancel.Raised()) {
            break;
        }
        if (!m_port->WaitForInput(static_cast<uint32_t>(leftUs), waitedUs)) {
            continue;
        }
        const uint32_t count = DropWaitingBytes();
        if (count == 0) {
            // A line that signals input it cannot deliver is looked at
            // again after a pause, never in a spin.
            m_port->Sleep(1);
            continue;
        }
        dropped += count;
        deadline = deadline.Extended(std::min(clock.NowUs() + windowUs, lastUs));
    }
    if (dropped != 0) {
        m_state->tailsAtOnce = true;
        if (m_state->observer != nullptr) {
            m_state->observer->TailDropped(dropped, false);
        }
    }
}

// Bytes of the answer to the last command came: the answer's ETX among
// them settles what the line owed.
void CVORNSerio::NoteArrival(const uint8_t* bytes, uint32_t count) {
    if (count == 0) {
        return;
    }
    m_state->lastArrivalUs = m_port->Clock().NowUs();
    if (std::find(bytes, bytes + count, kEtx) != bytes + count) {
        m_state->answerOwed = false;
    }
}

// Before a command (and at Close), after an ask that ended before its
// answer's ETX was read: that answer may still be on the way, and would be
// taken for the next command's. The device owes it for its answer window
// after the command was written: the longer of the fixed schedule's
// kMaxQuietMs and the time-out in force. Bytes of it stretch the window to
// the quiet the fixed schedule waits through after a byte, counted from
// when they came, up to twice the window after the command.
// What comes is dropped until an ETX ends it; quiet already seen during the
// failed ask counts. A line that cannot be read is left to the command's own
// write to report.
void CVORNSerio::ResyncAfterUnansweredCommand() {
    if (!m_state->answerOwed) {
        return;
    }
    const vorn::CClock& clock = m_port->Clock();
    const uint64_t windowUs =
        uint64_t{std::max(kMaxQuietMs, m_state->receiveMode == kReceiveAsSoonAsComplete
                                           ? m_state->quietBudgetMs
                                           : kMaxQuietMs)} *
        1000;
    // After a byte, the quiet the fixed schedule waits through: its empty polls.
    const uint64_t quietAfterByteUs = windowUs - uint64_t{kPollPauseMs} * 1000;
    const uint64_t lastUs = m_state->sentUs + 2 * windowUs;
    const auto endFor = [&](uint64_t arrivalUs) {
        const uint64_t byBytesUs = arrivalUs == 0 ? 0 : arrivalUs + quietAfterByteUs;
        return std::min(std::max(m_state->sentUs + windowUs, byBytesUs), lastUs);
    };
    vorn::CDeadline deadline = vorn::CDeadline::At(clock, endFor(m_state->lastArrivalUs));
    std::array<uint8_t, kMaxChunk> scratch{};
    uint32_t dropped = 0;
    uint64_t lastByteUs = 0;
    bool ended = false;
    while (!ended) {
        uint32_t waiting = 0;
        if (!m_port->BytesWaiting(waiting)) {
            break;
        }
        if (waiting != 0) {
            const IoOutcome outcome = m_port->Read(scratch.data(), std::min(waiting, kMaxChunk), 0);
            if (!Brought(outcome)) {
                break;
            }
            if (m_state->observer != nullptr) {
                m_state->observer->Received(scratch.data(), outcome.count);
            }
            dropped += outcome.count;
            lastByteUs = clock.NowUs();
            ended = std::find(scratch.begin(), scratch.begin() + outcome.count, kEtx) !=
                    scratch.begin() + outcome.count;
            deadline = deadline.Extended(endFor(lastByteUs));
            if (lastByteUs >= lastUs) {
                break;  // a line that never stops sending ends the wait all the same
            }
            continue;
        }
        if (m_state->cancel.Raised()) {
            RaiseCancelled();  // the answer stays owed
        }
        const uint64_t leftUs = deadline.LeftUs(UINT32_MAX);
        if (leftUs == 0) {
            break;
        }
        uint32_t waitedUs = 0;
        if (m_port->WaitForInput(static_cast<uint32_t>(leftUs), waitedUs) &&
            m_port->BytesWaiting(waiting) && waiting == 0) {
            m_port->Sleep(1);  // signalled, with nothing to read: never a spin
        }
    }
    m_state->answerOwed = false;
    if (dropped != 0 && m_state->observer != nullptr) {
        const uint64_t afterUs = lastByteUs - std::min(lastByteUs, m_state->sentUs);
        m_state->observer->LateAnswerDropped(dropped, static_cast<uint32_t>(afterUs / 1000));
    }
}

void CVORNSerio::DropLateAnswer() {
    const CCallScope call(m_state->cancel, m_state->callDepth);
    if (Connected() && !m_state->cancelledSinceSent) {
        ResyncAfterUnansweredCommand();
    }
}

// The first look after an answer in the fast mode, made before the next
// command rather than after the answer, so that a run of one command pays
// nothing for it: what waits is the tail the device sent at once, and the
// line is watched for the rest of it up to `untilUs` (not at all when the
// caller came back later than that).
void CVORNSerio::ProbeForTail(uint64_t untilUs) {
    if (m_port->Clock().NowUs() < untilUs) {
        WatchForTail(untilUs);
        return;
    }
    const uint32_t waiting = DropWaitingBytes();
    if (waiting != 0) {
        m_state->tailsAtOnce = true;
        if (m_state->observer != nullptr) {
            m_state->observer->TailDropped(waiting, false);
        }
    }
}

// Reads and drops what waits; the count, 0 when nothing could be read.
uint32_t CVORNSerio::DropWaitingBytes() {
    uint32_t waiting = 0;
    if (!m_port->BytesWaiting(waiting) || waiting == 0) {
        return 0;
    }
    std::array<uint8_t, kMaxChunk> scratch{};
    const IoOutcome outcome = m_port->Read(scratch.data(), std::min(waiting, kMaxChunk), 0);
    if (!Brought(outcome)) {
        return 0;
    }
    if (m_state->observer != nullptr) {
        m_state->observer->Received(scratch.data(), outcome.count);
    }
    return outcome.count;
}

int32_t CVORNSerio::GetResponse(CString& answer) {
    const CCallScope call(m_state->cancel, m_state->callDepth);
    vorn::CFixedSchedule fixed(*m_port, kPollPauseMs, kEmptyPolls);
    vorn::CQuietBudget quietBudget(*m_port, m_state->quietBudgetMs, kPollPauseMs);
    vorn::CReceiveSchedule& schedule = m_state->receiveMode == kReceiveAsSoonAsComplete
                                           ? static_cast<vorn::CReceiveSchedule&>(quietBudget)
                                           : fixed;
    schedule.Begin();
    answer.Empty();
    m_state->lastAnswerBytes.clear();
    m_rxBuf.fill(0);
    std::array<char, kMaxAnswerLength + 1> text{};
    uint32_t stored = 0;
    bool started = false;
    bool complete = false;

    for (;;) {
        const uint32_t chunk = ReadWaiting(m_rxBuf.data());
        if (chunk == 0) {
            if (!schedule.AfterEmptyPoll()) {
                break;
            }
            continue;
        }
        schedule.Arrived();
        NoteArrival(m_rxBuf.data(), chunk);
        uint32_t position = 0;
        if (!started) {
            // The STX must be the very first byte after the command.
            if (m_rxBuf[0] != kStx) {
                break;
            }
            started = true;
            position = 1;
        }
        while (position < chunk && m_rxBuf[position] != kEtx && stored < kMaxAnswerLength) {
            text[stored++] = static_cast<char>(m_rxBuf[position++]);
        }
        if (position < chunk) {
            // At the ETX, whatever follows it is dropped (and tells of a
            // device that sends a tail); anywhere else the text has
            // outgrown its buffer.
            complete = m_rxBuf[position] == kEtx;
            if (complete && position + 1 < chunk) {
                m_state->tailsAtOnce = true;
                if (m_state->observer != nullptr) {
                    m_state->observer->TailDropped(chunk - position - 1, false);
                }
            }
            break;
        }
    }

    // The text ends at its first 0 byte, as it always has for the
    // controller's tools: scripts and people rely on the answers they print.
    const size_t textLength = std::find(text.begin(), text.begin() + stored, '\0') - text.begin();
    m_state->lastAnswerBytes.assign(text.data(), textLength);
    answer += vorn::FromAnsiBytes(text.data(), textLength);
    if (complete) {
        m_state->tailPending = true;
        m_state->answerEndUs = m_port->Clock().NowUs();
        // The fast mode returns at the ETX, before a tail sent at once has
        // come: once, before the next command, it watches the line for one,
        // so that it knows whether to do so before each command. The fixed
        // schedule's first pause has let such a tail come with the answer.
        if (!m_state->tailProbed && m_state->receiveMode == kReceiveAsSoonAsComplete) {
            m_state->tailProbed = true;
            m_state->probeOwed = true;
        }
        return vorn::kOk;
    }
    if (m_state->cancel.Raised()) {
        RaiseCancelled();
    }
    Raise(vorn::kErrNoResponse, 0, L"Incomplete or no response from VORN on %s\nresponse=\"%s\"",
          m_strDevice, answer);
}
