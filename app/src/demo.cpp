// SPDX-License-Identifier: MIT
#include "demo.h"

#include "port_argument.h"
#include "program_options.h"

#include <climits>

namespace vorn::app {
namespace {

// Runs the interactive demo: it settles on a port, opens the link and lets single key presses
// switch the light. RunDemo takes the port it is given or asks through ReadPortNumber, then hands
// the open link to RunConversation and closes it afterwards. CConversation sends VR first, then
// loops over menu, key and command. Link exceptions are caught in its Attempt, which prints them
// and reports false, so a failed command returns to the menu. ParseDemoCommandLine is separate and
// only fills a DemoInvocation.
const wchar_t* const kMenu[] = {
    L"+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++\n",
    L"+   Sample program for interfacing the VORN light controller    +\n",
    L"+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++\n",
    L"\n",
    L"\n",
    L"Please press the key for the desired function\n",
    L"\n",
    L"(0) Switch illumination off\n",
    L"(1) Switch illumination on\n",
    L"(q) Quit the sample program\n",
    L"\n",
};

// Rows count from 0 and the menu fills rows 0 to 10, so answers start below it with one row left
// blank.
constexpr int kActionRow = 12;

// Takes kEndOfInput as well as characters and does not depend on the locale. End of input is no
// space, which is what ends the skipping loop in ReadPortNumber.
bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Holds references only, so the link, the console and both strings must outlive it. The trace may
// be null.
class CConversation {
public:
    CConversation(CVornio& link, CConsole& console, CString& command, CString& answer,
                  CTraceWriter* trace)
        : m_link(link), m_console(console), m_command(command), m_answer(answer), m_trace(trace) {}

    // The results of this first exchange are not checked: a failure has been printed by then, and
    // the menu still follows.
    void Run() {
        m_command = L"VR";
        Send();
        Receive();
        m_console.Write(
            CString::Formatted(L"Received response: %s\n", m_console.Displayable(m_answer)));
        m_console.Write(L"Press key to start!\n");
        int key = kRedrawKey;
        // A resize or a resume is not a key press, so the wait goes on until something else
        // arrives.
        while (key == kRedrawKey) {
            key = m_console.ReadKey();
        }
        if (key == kEndOfInput) {
            m_console.ClearScreen();
            return;
        }
        bool running = true;
        m_console.ClearScreen();
        while (running) {
            // The menu is drawn over itself from the top without clearing, so the answer of the
            // last action stays readable below it.
            m_console.SetCursor(0, 0);
            m_console.SetAttribute(kAttrBrightWhite);
            for (const wchar_t* line : kMenu) {
                m_console.Write(line);
            }
            switch (m_console.ReadKey()) {
                case '0':
                    StartAction();
                    Transact(L"LC A 0", L"Received response: %s\n");
                    break;
                case '1':
                    StartAction();
                    // LC A 1 goes out only after IY A 200 was answered; if that fails, the
                    // sequence stops there.
                    if (Transact(L"IY A 200", L"\nReceived response: %s\n")) {
                        Transact(L"LC A 1", L"Received response: %s\n");
                    }
                    break;
                case 'q':
                // End of input has to leave the loop like q, or the menu would be redrawn forever
                // with no key to come.
                case kEndOfInput:
                    running = false;
                    m_console.ClearScreen();
                    break;
                case kRedrawKey:
                    // Back from a stop or resized: what the shell wrote
                    // meanwhile ("[1]+ Stopped", "fg") goes with the rest.
                    m_console.ClearScreen();
                    break;
                default:
                    break;
            }
        }
    }

private:
    // Clears before the command is sent, so that the previous answer is gone and the new output
    // starts at kActionRow.
    void StartAction() {
        m_console.ClearScreen();
        m_console.SetCursor(0, kActionRow);
    }

    // Sends one command and prints its answer; false when the link failed.
    bool Transact(const wchar_t* command, const wchar_t* answerFormat) {
        m_command = command;
        // The short circuit matters: after a failed send there is no answer to wait for.
        if (!Send() || !Receive()) {
            return false;
        }
        m_console.Write(CString::Formatted(answerFormat, m_console.Displayable(m_answer)));
        return true;
    }

    bool Send() {
        return Attempt(L"Error sending command '%s': %s", [this] { m_link.SendCmd(m_command); });
    }

    bool Receive() {
        return Attempt(L"Error getting response '%s': %s",
                       [this] { m_link.GetResponse(m_answer); });
    }

    // Runs one link call; a link failure is printed with `errorFormat`.
    template <typename Call>
    bool Attempt(const wchar_t* errorFormat, Call call) {
        // Only CVORNRs232IoError is turned into false; another exception passes through to the
        // caller.
        try {
            call();
            return true;
        } catch (CVORNRs232IoError error) {
            if (m_trace != nullptr) {
                m_trace->Failed(error.m_strMessage);
            }
            // m_command fills the first %s in both formats, so a failed receive also names the
            // command it belonged to.
            m_console.Write(CString::Formatted(errorFormat, m_command,
                                               m_console.Displayable(error.m_strMessage)));
            return false;
        }
    }

    CVornio& m_link;
    CConsole& m_console;
    CString& m_command;
    CString& m_answer;
    CTraceWriter* m_trace;
};

}  // namespace

// Accepts an optional COM in either case, an optional sign and then digits, and ignores the rest
// of the line. Without digits the result is the fallback: "COM7" and "7" give 7, "COMx" gives the
// fallback. Numbers outside int are clamped to its limits.
int ReadPortNumber(CConsole& console, int fallback) {
    // Blank lines before the number are the operator's, and cost nothing;
    // the number and the rest of its line are read this far only, so that
    // input that never ends its line (</dev/zero) ends the reading. A number
    // read wins however long its line goes on.
    long budget = kMostPromptBytes;
    // Once the budget is used up this reports end of input without touching the console, so the
    // loops below finish as they would at a real end.
    auto next = [&] { return budget-- > 0 ? console.ReadLineChar() : kEndOfInput; };
    int c = console.ReadLineChar();
    while (IsSpace(c)) {
        c = console.ReadLineChar();
    }
    // The first character that is not blank was read directly, so it is charged here.
    --budget;
    // The operator sees the port as COM7, and may type it so.
    for (const char letter : {'C', 'O', 'M'}) {
        // The letters are matched one at a time and the first mismatch ends the prefix, so "C7"
        // also gives 7.
        if (c != letter && c != letter + ('a' - 'A')) {
            break;
        }
        c = next();
    }
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = next();
    }
    long long value = 0;
    bool digits = false;
    while (c >= '0' && c <= '9') {
        digits = true;
        // Digits past this bound are read but no longer added, so the sum cannot overflow:
        // 99999999999 stops at 9999999999 and is clamped to INT_MAX below. The extra 1 belongs to
        // INT_MIN, whose magnitude is 2147483648.
        if (value <= static_cast<long long>(INT_MAX) + 1) {
            value = value * 10 + (c - '0');
        }
        c = next();
    }
    // Uses up the rest of the line, so that it is not taken for key presses later.
    while (c != '\n' && c != kEndOfInput) {
        c = next();
    }
    if (!digits) {
        return fallback;
    }
    value = negative ? -value : value;
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// Options and the operand write into the same DemoInvocation. On an error the action becomes
// kBadUsage, but fields set before it keep their values.
DemoInvocation ParseDemoCommandLine(const std::vector<std::string>& args) {
    DemoInvocation invocation;
    const auto onOption = [&invocation](const ProgramOption& option,
                                        const std::string* value) -> std::string {
        switch (option.id) {
            case vorn::app::kTrace:
                invocation.trace = true;
                invocation.tracePath = value != nullptr ? *value : "";
                return value != nullptr && value->empty() ? "--trace= needs a file name" : "";
            case ProgramOption::kHelp:
                invocation.action = DemoInvocation::kHelp;
                return kStopParsing;
            case ProgramOption::kVersion:
                invocation.action = DemoInvocation::kVersion;
                return kStopParsing;
            default:
                return "";
        }
    };
    const auto onOperand = [&invocation](const std::string& arg) -> std::string {
        if (invocation.hasPort) {
            return "one PORT only, not also '" + arg + "'";
        }
        // Set before the argument is checked, so it says that a port was given, not that it was
        // valid.
        invocation.hasPort = true;
        return PortFromArgument(arg, invocation.port);
    };
    const std::string error = ParseOptions(args, DemoOptions(), onOption, onOperand);
    if (!error.empty()) {
        invocation.action = DemoInvocation::kBadUsage;
        invocation.error = error;
    }
    return invocation;
}

void RunConversation(CVornio& link, CConsole& console, CString& command, CString& answer,
                     CTraceWriter* trace) {
    CConversation(link, console, command, answer, trace).Run();
}

// A null port means that the operator is asked; otherwise the name is used without a prompt. The
// trace may be null.
int RunDemo(CConsole& console, CVORNSerio& link, const CString* port, CTraceWriter* trace) {
    CString command;
    CString answer;
    int portNumber = 1;
    CString portName;

    if (port != nullptr) {
        portName = *port;
    } else {
        console.Write(L"please enter the desired COM-Port number to open:");
        portNumber = ReadPortNumber(console, portNumber);
        portName.Format(L"COM%d", portNumber);
    }

    // Open reports failure by its return value, not by the exception Attempt catches, so the trace
    // entry and the message are made here.
    if (link.Open(portName) != 0) {
        if (trace != nullptr) {
            trace->Failed(link.LastErrorText());
        }
        console.Write(CString::Formatted(L"Error occurred opening serial interface: \n%s\n",
                                         console.Displayable(link.LastErrorText())));
        return 0;
    }
    console.SetAttribute(kAttrBrightGreen);
    console.Write(CString::Formatted(L"Successfully opened serial interface: %s\n", portName));
    RunConversation(link, console, command, answer, trace);
    link.Close();
    return 0;
}

}  // namespace vorn::app
