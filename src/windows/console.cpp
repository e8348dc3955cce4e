// The console on Windows: the standard handles through the C runtime's
// descriptors, console modes for the hidden entry, and the command
// interpreter's own pause.

#include "console.h"
#include "console_platform.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <windows.h>

// Standard input is read in binary mode, so that every byte, Ctrl-Z
// included, is a byte of the line; a CR before the LF belongs to the line
// end, as in a text-mode stream.
const bool CONSOLE_CR_LF_LINES = true;

static const unsigned CHUNK_BYTES = 4096;

int console_platform_write(const char *bytes, std::size_t n)
{
    // Standard output stays in text mode, so line ends become CR LF.
    while (n > 0) {
        unsigned chunk = n > CHUNK_BYTES ? CHUNK_BYTES : static_cast<unsigned>(n);
        int written = _write(1, bytes, chunk);
        if (written < 0)
            return errno != 0 ? errno : EIO;
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
    return 0;
}

long console_platform_read(unsigned char *bytes, std::size_t n, int &error)
{
    static bool binary;
    if (!binary) {
        _setmode(0, _O_BINARY);
        binary = true;
    }
    int got = _read(0, bytes, static_cast<unsigned>(n));
    if (got < 0)
        error = errno != 0 ? errno : EIO;
    return got;
}

bool console_platform_input_within(int) { return false; }

static bool input_is_console()
{
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

// The system's own command interpreter, from the system folder: the C
// runtime's system() would run whatever COMSPEC names, and the tool reads no
// environment.
static void run_interpreter_pause()
{
    wchar_t folder[MAX_PATH];
    UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return;
    std::wstring interpreter = std::wstring(folder, length) + L"\\cmd.exe";
    std::wstring command = L"\"" + interpreter + L"\" /c pause";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(interpreter.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return;
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

pause_kind console_platform_pause_begin()
{
    // From a pipe or a file the interpreter's pause would read the answers
    // meant for the dialogue: the prompt is shown and the run goes on.
    if (!input_is_console())
        return PAUSE_PROMPT_ONLY;
    // The interpreter writes its prompt straight to the console, so anything
    // still buffered here would appear after it.
    console_flush();
    run_interpreter_pause();
    return PAUSE_DONE;
}

void console_platform_pause_end() {}

static HANDLE input_handle;
static DWORD saved_mode;

// Runs on its own thread when Ctrl-C or Ctrl-Break arrives; returning FALSE
// lets the default handler end the process once echo is back.
static BOOL WINAPI restore_on_break(DWORD)
{
    SetConsoleMode(input_handle, saved_mode);
    return FALSE;
}

bool console_hide_input()
{
    input_handle = GetStdHandle(STD_INPUT_HANDLE);
    if (!GetConsoleMode(input_handle, &saved_mode))
        return false;
    SetConsoleCtrlHandler(restore_on_break, TRUE);
    SetConsoleMode(input_handle, saved_mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    return true;
}

void console_show_input(bool hidden)
{
    if (!hidden)
        return;
    SetConsoleMode(input_handle, saved_mode);
    SetConsoleCtrlHandler(restore_on_break, FALSE);
    DWORD mode;
    if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
        console_write("\n", 1);
        return;
    }
    HANDLE screen =
        CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (screen == INVALID_HANDLE_VALUE)
        return;
    DWORD written;
    WriteFile(screen, "\r\n", 2, &written, nullptr);
    CloseHandle(screen);
}
