// SPDX-License-Identifier: MIT
// vorn-hub on Windows: in a console, where Ctrl-C, Ctrl-Break and closing
// the window stop it, every face closed, within a second; or as a service
// of the service control manager, which it installs and removes itself.
//
//   vorn-hub.exe OPTIONS...                        in a console
//   vorn-hub.exe --install-service NAME [-- OPTIONS...]
//   vorn-hub.exe --remove-service NAME
//   vorn-hub.exe --service NAME [OPTIONS...]      as the manager starts it
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "hub_options.h"
#include "system_message_win32.h"
#include "hub_platform.h"
#include "hub_runner.h"
#include "hub_start.h"
#include "log.h"
#include "vorn/text.h"
#include "vorn/version.h"

namespace {

using namespace vorn::hub;

// Runs the hub in a console or as a Windows service, and installs or removes that service. main
// makes two events, lets ServiceCommand take the service forms, and otherwise resolves the options
// and serves. Both ways of running meet in Serve, which blocks on g_stop and sets g_stopped once
// the hub is down. The console's handler and the service's control handler run on other threads
// and ask for the stop through g_stop alone, so the events must exist before either is registered.
HANDLE g_stop = nullptr;     // set by the console's handler or the manager's stop
HANDLE g_stopped = nullptr;  // set once every face is closed

// main's arguments are narrow text, while the Windows calls here take wide strings: names, paths
// and options cross over through this.
std::wstring Wide(const std::string& text) {
    return std::wstring(vorn::FromAnsiBytes(text.data(), text.size()).GetString());
}

// An argument as CommandLineToArgvW reads it back: quoted where it must be.
std::wstring Quoted(const std::wstring& argument) {
    // An empty argument needs its quotes too, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    // Backslashes are held back until what follows them is known, since they are special only
    // before a quote.
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote the backslashes are doubled and one more escapes the quote: one backslash
        // and a quote become three backslashes and a quote. Before any other character they stay
        // as they were.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    // The closing quote comes next, so a path ending in one backslash must end in two, or that
    // quote would be read as part of the argument.
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

// Serves `options` until the stop event; false when it could not start.
// `ready` is told once every face listens.
template <typename Ready>
bool Serve(const HubOptions& options, Ready ready) {
    LogLine(std::string("starting, version ") + VORN_VERSION);
    // No controllers is told but is no failure: the hub is started all the same.
    if (options.controllers.empty()) {
        LogLine("no controllers configured: edit " +
                (options.configRead.empty() ? DefaultConfigPath() : options.configRead));
    }
    bool served = false;
    {
        // In a scope of its own, so that the hub is destroyed before "stopped" is logged and
        // g_stopped is set.
        CHubRunner hub;
        if (hub.Apply(options)) {
            served = true;
            LogLine("ready");
            ready();
            ::WaitForSingleObject(g_stop, INFINITE);
            LogLine("stopping");
        }
        // Also reached when Apply failed, to stop whatever it had begun.
        hub.Stop();
    }
    LogLine(served ? "stopped" : "stopped: it could not start");
    // Flushed before g_stopped is set: when the console window is closed the process ends as soon
    // as the handler sees that event, and lines still waiting would be lost.
    FlushLog(std::chrono::milliseconds(300));
    ::SetEvent(g_stopped);
    return served;
}

// On the console's own thread. The system ends the process once this
// returns from a closed window, a logoff or a shutdown: it waits for the
// hub's stop first.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        // Returning TRUE keeps the system from ending the process, so Serve finishes in its own
        // time and main gives the exit status.
        case CTRL_BREAK_EVENT:
            ::SetEvent(g_stop);
            return TRUE;
        // Here the return is what lets the process end, so the handler waits for g_stopped, but
        // for 4 seconds at most: a stop that takes longer is cut off.
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            ::SetEvent(g_stop);
            ::WaitForSingleObject(g_stopped, 4000);
            return TRUE;
        default:
            return FALSE;
    }
}

// --- as a service -----------------------------------------------------------

std::vector<std::string> g_serviceArguments;  // the options after --service NAME
// This and the arguments are set by RunAsService before the dispatcher starts ServiceMain on
// another thread, which takes them from here.
std::wstring g_serviceName;
SERVICE_STATUS_HANDLE g_status = nullptr;

// Tells the manager the service's state. It needs g_status, so ServiceMain registers its control
// handler before the first report.
void Report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHintMs = 0) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    // A stop is accepted only while running: during the start, and once stopping, the manager
    // refuses such requests itself.
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    if (exitCode != NO_ERROR) {
        // This value sends the manager to the service-specific field, where the hub's own codes 1
        // and 2 cannot be mistaken for Windows error numbers.
        status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        status.dwServiceSpecificExitCode = exitCode;
    }
    status.dwWaitHint = waitHintMs;
    static DWORD checkPoint = 0;
    // The manager takes a rising check point as progress in a pending state; in a settled state it
    // must be 0.
    status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : ++checkPoint;
    ::SetServiceStatus(g_status, &status);
}

DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            // Reported before the event is set: the other way round, ServiceMain could report
            // SERVICE_STOPPED first and this late report would follow it.
            Report(SERVICE_STOP_PENDING, NO_ERROR, 2000);
            ::SetEvent(g_stop);
            return NO_ERROR;
        // Nothing to report anew: the manager already has the state from the last Report.
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// A service has no console: its log goes to vorn-hub.log beside the
// configuration, moved to vorn-hub.log.1 once past 10 MiB at a start.
void LogBesideTheConfiguration(const std::string& configuration) {
    // Either slash ends the folder: C:\hub\my.conf gives C:\hub. A bare file name gives ".", the
    // current folder.
    const size_t slash = configuration.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? "." : configuration.substr(0, slash);
    const std::wstring log = Wide(folder + "\\vorn-hub.log");
    WIN32_FILE_ATTRIBUTE_DATA about{};
    // The size comes in two halves, and a high half other than 0 is already 4 GiB or more. Where
    // there is no log yet the call fails and nothing is moved. The move comes before this run
    // opens the file.
    if (::GetFileAttributesExW(log.c_str(), GetFileExInfoStandard, &about) &&
        (about.nFileSizeHigh != 0 || about.nFileSizeLow > (10u << 20))) {
        ::MoveFileExW(log.c_str(), (log + L".1").c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    ::CreateDirectoryW(Wide(folder).c_str(), nullptr);
    // A service has no standard error to reopen: the lines go to the file.
    if (std::FILE* file = ::_wfopen(log.c_str(), L"ab")) {
        // Where the file cannot be opened the log stays where it was, and the service starts all
        // the same.
        LogTo(file);
    }
}

// Runs on a thread of the dispatcher's. The manager's own start arguments are ignored; the options
// are those of the installed command line.
void WINAPI ServiceMain(DWORD, LPWSTR*) {
    g_status = ::RegisterServiceCtrlHandlerExW(g_serviceName.c_str(), OnServiceControl, nullptr);
    // Without the handle no state can be reported, not even a failure.
    if (g_status == nullptr) {
        return;
    }
    // Reported before the options are read, with 10 seconds as the time the manager may expect to
    // wait for the next report.
    Report(SERVICE_START_PENDING, NO_ERROR, 10000);
    const HubOptions commandLine = ParseHubCommandLine(g_serviceArguments);
    HubOptions options;
    std::string why = commandLine.action == HubOptions::kRun ? ResolveOptions(commandLine, options)
                                                              : commandLine.error;
    // Beside the file named, even when it could not be read.
    LogBesideTheConfiguration(!commandLine.configPath.empty() ? commandLine.configPath
                              : options.configRead.empty()   ? DefaultConfigPath()
                                                             : options.configRead);
    if (!why.empty()) {
        LogLine("the service cannot start: " + why);
        FlushLog(std::chrono::milliseconds(300));
        // The same codes as a console run's exit status: 2 for options that cannot be used, 1 for
        // a hub that could not start.
        Report(SERVICE_STOPPED, 2);
        return;
    }
    // SERVICE_RUNNING is reported from inside Serve, once Apply has succeeded; a start that fails
    // goes from pending straight to stopped.
    const bool served = Serve(options, [] { Report(SERVICE_RUNNING); });
    // Must be the last thing done: after this report the dispatcher returns in the main thread and
    // the process may end.
    Report(SERVICE_STOPPED, served ? NO_ERROR : 1);
}

int RunAsService(const std::string& name, std::vector<std::string> arguments) {
    g_serviceName = Wide(name);
    g_serviceArguments = std::move(arguments);
    // The table takes a pointer to writable characters, hence a copy with its own ending zero. It
    // must live until the dispatcher returns.
    std::vector<wchar_t> serviceName(g_serviceName.begin(), g_serviceName.end());
    serviceName.push_back(L'\0');
    // The pair of nulls marks the table's end.
    const SERVICE_TABLE_ENTRYW table[] = {{serviceName.data(), ServiceMain}, {nullptr, nullptr}};
    // Blocks for as long as the service runs. It fails at once when the process was not started by
    // the manager, as when --service is typed in a console.
    if (!::StartServiceCtrlDispatcherW(table)) {
        const DWORD error = ::GetLastError();
        std::fprintf(stderr, "vorn-hub: --service is for the service control manager alone (%s): "
                             "run vorn-hub.exe without it in a console\n",
                     SystemMessage(error).c_str());
        return 2;
    }
    return 0;
}

// The manager's handle, told when it cannot be had.
SC_HANDLE Manager() {
    // Full access is more than an ordinary user is given, hence the message's advice. The caller
    // closes the handle.
    const SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        std::fprintf(stderr,
                     "vorn-hub: the service control manager refused: %s (run the Command Prompt "
                     "as Administrator)\n",
                     SystemMessage(::GetLastError()).c_str());
    }
    return manager;
}

// The account a service runs as: LocalService unless told; LocalSystem
// for the system's own account, passwordless, as the manager takes it.
std::wstring AccountOf(const std::string& account) {
    if (account.empty() || account == "LocalService") {
        return L"NT AUTHORITY\\LocalService";
    }
    if (account == "LocalSystem") {
        return L"LocalSystem";
    }
    if (account == "NetworkService") {
        return L"NT AUTHORITY\\NetworkService";
    }
    return Wide(account);
}

int InstallService(const std::string& name, const std::string& account,
                   const std::vector<std::string>& options) {
    // The options are checked now, not at the first start.
    const HubOptions commandLine = ParseHubCommandLine(options);
    // Refuses whatever does not lead to running, not just a bad option: as a service it could
    // never serve.
    if (commandLine.action != HubOptions::kRun) {
        std::fprintf(stderr, "vorn-hub: the service's options: %s\n", commandLine.error.c_str());
        return 2;
    }
    wchar_t program[MAX_PATH] = {};
    if (::GetModuleFileNameW(nullptr, program, MAX_PATH) == 0) {
        std::fprintf(stderr, "vorn-hub: cannot tell where vorn-hub.exe is\n");
        return 1;
    }
    // This is the line the manager runs at each start, so main finds --service first and
    // RunAsService gets the options after NAME, with no -- between. The program's path is quoted
    // because a folder such as Program Files would split it.
    std::wstring line = Quoted(program) + L" --service " + Quoted(Wide(name));
    for (const std::string& option : options) {
        line += L" " + Quoted(Wide(option));
    }
    const SC_HANDLE manager = Manager();
    if (manager == nullptr) {
        return 1;
    }
    const std::wstring display = L"VORN hub " + Wide(name);
    const std::wstring runAs = AccountOf(account);
    // No account name means LocalSystem to the manager. The password is empty, as the built-in
    // accounts have none.
    const SC_HANDLE service = ::CreateServiceW(
        manager, Wide(name).c_str(), display.c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, line.c_str(), nullptr,
        nullptr, nullptr, runAs == L"LocalSystem" ? nullptr : runAs.c_str(), L"");
    if (service == nullptr) {
        // Taken at once, before another call can replace the thread's last error.
        const DWORD error = ::GetLastError();
        std::fprintf(stderr, "vorn-hub: cannot install the service %s: %s\n", name.c_str(),
                     SystemMessage(error).c_str());
        ::CloseServiceHandle(manager);
        // 2 where the name is already taken, which the caller can change; 1 for other failures.
        return error == ERROR_SERVICE_EXISTS ? 2 : 1;
    }
    // The description and the restarts are extras: the results of setting them are not looked at,
    // and the service stays installed without them.
    SERVICE_DESCRIPTIONW description{};
    std::wstring text = L"One owner for each VORN light controller, serving every program that asks.";
    description.lpDescription = text.data();
    ::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description);
    // Started again after a failure: 5 s, then 30 s, then a minute.
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000},
                           {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    // In seconds: after a day without a failure the count begins again. Failures past the third
    // repeat the last action, a minute's wait. By default the manager counts a process that ended
    // without reporting SERVICE_STOPPED, so a start refused for its options is not tried again.
    failure.dwResetPeriod = 86400;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    ::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
    std::printf("vorn-hub: the service %s is installed (automatic start, as %s): sc start %s\n",
                name.c_str(), account.empty() ? "LocalService" : account.c_str(), name.c_str());
    ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
    // The status also tells whether the message got out: 1 here does not mean that the service is
    // missing.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int RemoveService(const std::string& name) {
    const SC_HANDLE manager = Manager();
    if (manager == nullptr) {
        return 1;
    }
    // Asks for just the rights used below: to stop it and to delete it.
    const SC_HANDLE service = ::OpenServiceW(manager, Wide(name).c_str(),
                                             SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
    int status = 0;
    if (service == nullptr) {
        std::fprintf(stderr, "vorn-hub: no service %s: %s\n", name.c_str(),
                     SystemMessage(::GetLastError()).c_str());
        status = 1;
    } else {
        // The result is not looked at, since a service that is not running cannot be stopped. Nor
        // is the stop waited for: DeleteService marks the service, and the manager drops it once
        // it has stopped and its handles are closed.
        SERVICE_STATUS stopped{};
        ::ControlService(service, SERVICE_CONTROL_STOP, &stopped);  // where it runs
        if (!::DeleteService(service)) {
            std::fprintf(stderr, "vorn-hub: cannot remove the service %s: %s\n", name.c_str(),
                         SystemMessage(::GetLastError()).c_str());
            status = 1;
        } else {
            std::printf("vorn-hub: the service %s is removed\n", name.c_str());
        }
        ::CloseServiceHandle(service);
    }
    ::CloseServiceHandle(manager);
    return status;
}

// "--install-service NAME [--account ACCOUNT] [-- OPTIONS...]",
// "--remove-service NAME" and "--service NAME OPTIONS...": nothing where
// the command line is none of them.
std::optional<int> ServiceCommand(const std::vector<std::string>& args) {
    if (args.empty() ||
        (args[0] != "--install-service" && args[0] != "--remove-service" && args[0] != "--service")) {
        return std::nullopt;
    }
    // A NAME beginning with '-' is taken for an option, so that a forgotten name does not make a
    // service called --account.
    if (args.size() < 2 || args[1].empty() || args[1][0] == '-') {
        std::fprintf(stderr, "vorn-hub: %s takes the service's NAME\nTry 'vorn-hub --help'.\n",
                     args[0].c_str());
        return 2;
    }
    std::vector<std::string> rest(args.begin() + 2, args.end());
    if (args[0] == "--remove-service") {
        // Further words after NAME are refused with 2, and nothing is removed.
        return rest.empty() ? RemoveService(args[1]) : 2;
    }
    if (args[0] == "--service") {
        return RunAsService(args[1], rest);
    }
    std::string account;
    // --account counts only right after NAME. From "hub1 --account LocalSystem -- X" the rest is
    // first cut to "-- X" and then to "X".
    if (rest.size() >= 2 && rest[0] == "--account") {
        account = rest[1];
        rest.erase(rest.begin(), rest.begin() + 2);
    }
    // The -- keeps the hub's options apart from the installer's; without it, anything left over is
    // an error and nothing is installed.
    if (!rest.empty() && rest[0] == "--") {
        rest.erase(rest.begin());
    } else if (!rest.empty()) {
        std::fprintf(stderr, "vorn-hub: the service's options follow --: "
                             "--install-service NAME [--account ACCOUNT] -- OPTIONS...\n");
        return 2;
    }
    return InstallService(args[1], account, rest);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Both events are of the manual-reset kind and stay set: a stop asked for while the hub is
    // still starting is found when Serve comes to wait.
    g_stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_stop == nullptr || g_stopped == nullptr) {
        std::fprintf(stderr, "vorn-hub: cannot make an event (%s)\n",
                     SystemMessage(::GetLastError()).c_str());
        return 1;
    }
    // Before the hub's own parsing, which gets just the options and not the service words around
    // them.
    if (const std::optional<int> status = ServiceCommand(args)) {
        return *status;
    }
    const HubOptions commandLine = ParseHubCommandLine(args);
    // Has a status where the command line was answered without serving, as for help, to which the
    // service forms are added here.
    if (const std::optional<int> status = AnswerWithoutServing(commandLine)) {
        if (commandLine.action == HubOptions::kHelp) {
            std::fputs("\nAs a Windows service:\n"
                       "  vorn-hub.exe --install-service NAME [--account ACCOUNT] -- OPTIONS...\n"
                       "      install it: automatic start, started again after a failure, as\n"
                       "      LocalService unless ACCOUNT says (LocalSystem, NetworkService, a user)\n"
                       "  vorn-hub.exe --remove-service NAME                  remove it\n"
                       "  then: sc start NAME, sc stop NAME; its log is vorn-hub.log beside the "
                       "configuration\n",
                       stdout);
            std::fflush(stdout);
        }
        return *status;
    }
    HubOptions options;
    const std::string why = ResolveOptions(commandLine, options);
    if (!why.empty()) {
        std::fprintf(stderr, "vorn-hub: %s\n", why.c_str());
        return 2;
    }
    // Registered only now: until here Ctrl-C ends the process in the system's own way, with no hub
    // yet to stop.
    if (!::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
        std::fprintf(stderr, "vorn-hub: cannot watch for Ctrl-C (%s)\n",
                     SystemMessage(::GetLastError()).c_str());
        return 1;
    }
    // A console run has nobody to tell that it is ready, so the callback is empty.
    return Serve(options, [] {}) ? 0 : 1;
}
