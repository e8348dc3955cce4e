// The header's replacement on Windows: Win32 handles behind the C runtime's
// descriptors, a text mode file (CR LF lines, as every Windows source file),
// and MoveFileEx. The new file is created with the old one's security
// descriptor and attributes, so at no moment may more open it than could
// open the old one; a name that is a link stands for the file it leads to,
// which is replaced in its own folder.
//
// A console event (Ctrl-C, Ctrl-Break, the console's close) runs its handler
// on a thread of its own while the run goes on. During a save the handler
// only marks it and waits, and the run ends where a POSIX signal would end
// it, with one header whole: before the flush, at once, with the temporary
// file removed; from the flush on, once the rename is done and the run has
// said so.

#define _CRT_RAND_S
#include "private_file_platform.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <windows.h>
#include <aclapi.h>

// How a console process ends on Ctrl-C when it has no handler of its own.
static const UINT INTERRUPTED_STATUS = STATUS_CONTROL_C_EXIT;

static SRWLOCK event_lock = SRWLOCK_INIT;
// From hold_signals to release_signals an event waits for the run; until
// the flush begins, the run stops for it at its next step.
static bool holding;
static bool flush_begun;
static bool event_waiting;
// Set once the run is done with the file for a waiting event, which then
// ends it.
static HANDLE run_done;

// The temporary file, while there is one.
static int pending_fd = -1;
static std::wstring pending_path;

// The old file's owner, group and DACL, as its security descriptor holds
// them, and its attributes; none while there is no old file.
static PSECURITY_DESCRIPTOR previous_security;
static DWORD previous_attributes;

// The attributes a new file may be given that the old one had: a hidden or
// system file stays so, and an encrypted one is encrypted from its first
// byte. (A read-only header is refused.)
static const DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ENCRYPTED;

// Windows ends the process once a handler of the console's close returns,
// or a few seconds after the event, whichever comes first.
static BOOL WINAPI hold_console_event(DWORD)
{
    AcquireSRWLockExclusive(&event_lock);
    bool wait = holding;
    if (wait)
        event_waiting = true;
    ReleaseSRWLockExclusive(&event_lock);
    if (!wait)
        return FALSE;
    WaitForSingleObject(run_done, INFINITE);
    ExitProcess(INTERRUPTED_STATUS);
}

// The event's own thread ends the process, once the run is done with the
// file; this one waits for that end.
static void end_for_event()
{
    SetEvent(run_done);
    WaitForSingleObject(GetCurrentProcess(), INFINITE);
    TerminateProcess(GetCurrentProcess(), INTERRUPTED_STATUS);
}

// Before the flush an event ends the run at once, and the old header stays.
static void stop_if_event_came()
{
    AcquireSRWLockShared(&event_lock);
    bool stop = holding && event_waiting && !flush_begun;
    ReleaseSRWLockShared(&event_lock);
    if (stop) {
        if (pending_fd >= 0)
            _close(pending_fd);
        if (!pending_path.empty())
            DeleteFileW(pending_path.c_str());
        end_for_event();
    }
}

void hold_signals()
{
    // Without the event to wait on, events end the run at once, as before.
    if (!run_done && (run_done = CreateEventW(nullptr, TRUE, FALSE, nullptr)) != nullptr)
        SetConsoleCtrlHandler(hold_console_event, TRUE);
    AcquireSRWLockExclusive(&event_lock);
    holding = true;
    flush_begun = false;
    ReleaseSRWLockExclusive(&event_lock);
}

// The outcome is known from here: a failure, or the rename about to be made.
// An event from before the flush would have ended a POSIX run already, and
// ends this one now; one from the flush on waits for release_signals.
void defer_signals() { stop_if_event_came(); }

// The handler stays installed, and lets events pass from now on. (Removing
// it here could wait for an event's thread that is inside it.)
void release_signals()
{
    AcquireSRWLockExclusive(&event_lock);
    bool came = holding && event_waiting;
    holding = flush_begun = false;
    ReleaseSRWLockExclusive(&event_lock);
    if (came)
        end_for_event();
}

static std::wstring wide(const std::string &text)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring result(n > 0 ? static_cast<std::size_t>(n) : 1, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &result[0], n);
    result.resize(result.size() - 1);
    return result;
}

static std::string narrow(const std::wstring &text, UINT code_page)
{
    int n = WideCharToMultiByte(code_page, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string result(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
    if (n > 0)
        WideCharToMultiByte(code_page, 0, text.c_str(), -1, &result[0], n, nullptr, nullptr);
    result.resize(result.size() - 1);
    return result;
}

static int error_of(DWORD error)
{
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_INVALID_OWNER:
    case ERROR_INVALID_PRIMARY_GROUP:
    case ERROR_PRIVILEGE_NOT_HELD:
        return EPERM;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

static int error_of_last_call() { return error_of(GetLastError()); }

// The full name of an open file or folder, every link on the way resolved,
// in the \\?\ form that no length limit applies to.
static int final_path(HANDLE handle, std::wstring &path)
{
    DWORD n = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
    if (n == 0)
        return error_of_last_call();
    path.assign(n, L'\0');
    n = GetFinalPathNameByHandleW(handle, &path[0], n, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= path.size())
        return n == 0 ? error_of_last_call() : EIO;
    path.resize(n);
    return 0;
}

static int final_path_of(const wchar_t *name, std::wstring &path)
{
    HANDLE handle = CreateFileW(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return error_of_last_call();
    int error = final_path(handle, path);
    CloseHandle(handle);
    return error;
}

// A \\?\ name as the operator would write it.
static std::wstring shown_path(const std::wstring &path)
{
    static const std::wstring LOCAL = L"\\\\?\\";
    static const std::wstring UNC = L"\\\\?\\UNC\\";
    if (path.compare(0, UNC.size(), UNC) == 0)
        return L"\\\\" + path.substr(UNC.size());
    if (path.compare(0, LOCAL.size(), LOCAL) == 0)
        return path.substr(LOCAL.size());
    return path;
}

// The name's folder, with its closing backslash; empty for a bare name.
static std::string folder_of(const std::string &path)
{
    std::size_t end = path.find_last_of('\\');
    return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

// Opens the name as the system follows it, links and all; a header reached
// through a link is replaced in its own folder, and the link stays. A link
// whose file is missing is not replaced by one.
int find_target(const char *name, private_file &file)
{
    file.target = name;
    std::wstring wide_name = wide(name);
    HANDLE handle = CreateFileW(wide_name.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            return error_of(error);
        file.existed = false;
        return GetFileAttributesW(wide_name.c_str()) == INVALID_FILE_ATTRIBUTES ? 0 : ENOENT;
    }
    file.existed = true;
    BY_HANDLE_FILE_INFORMATION info = {};
    std::wstring path;
    int error = 0;
    if (GetFileType(handle) != FILE_TYPE_DISK)
        error = NOT_A_REGULAR_FILE;
    else if (!GetFileInformationByHandle(handle, &info))
        error = error_of_last_call();
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        error = EISDIR;
    // A read-only header stays refused, as it would be without the rename.
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        error = EACCES;
    else
        error = final_path(handle, path);
    CloseHandle(handle);
    std::wstring here;
    if (error == 0)
        error = final_path_of(L".", here);
    if (error != 0)
        return error;
    file.target = narrow(path, CP_UTF8);
    std::wstring folder = path.substr(0, path.find_last_of(L'\\') + 1);
    if (folder != here + L"\\")
        file.shown_folder = narrow(shown_path(folder), CP_ACP);
    return 0;
}

int open_existing(private_file &file)
{
    HANDLE handle = CreateFileW(wide(file.target).c_str(), GENERIC_WRITE | READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return error_of_last_call();
    file.previous = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_TEXT);
    if (file.previous < 0) {
        CloseHandle(handle);
        return EMFILE;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(handle, &info))
        return error_of_last_call();
    if (info.nNumberOfLinks > 1)
        return HARD_LINKED;
    previous_attributes = info.dwFileAttributes;
    DWORD error = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                      DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, nullptr, nullptr, &previous_security);
    return error == ERROR_SUCCESS ? 0 : error_of(error);
}

int random_bytes(unsigned char *bytes, std::size_t n)
{
    while (n > 0) {
        unsigned int value;
        if (rand_s(&value) != 0)
            return EIO;
        for (unsigned i = 0; i < sizeof value && n > 0; i++, n--) {
            *bytes++ = static_cast<unsigned char>(value);
            value >>= 8;
        }
    }
    return 0;
}

// The old file's security descriptor for the new one: its DACL exactly,
// protected or inheriting as it was, and its owner and group where this
// user may give them (ERROR_INVALID_OWNER, ERROR_INVALID_PRIMARY_GROUP
// otherwise: the new file is then this user's, who wrote it).
static bool copy_security(SECURITY_DESCRIPTOR &sd, bool with_owner, bool with_group)
{
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr, group = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    static const SECURITY_DESCRIPTOR_CONTROL INHERITANCE = SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
    return InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
           GetSecurityDescriptorDacl(previous_security, &present, &dacl, &defaulted) &&
           GetSecurityDescriptorOwner(previous_security, &owner, &defaulted) &&
           GetSecurityDescriptorGroup(previous_security, &group, &defaulted) &&
           GetSecurityDescriptorControl(previous_security, &control, &revision) &&
           SetSecurityDescriptorDacl(&sd, present, dacl, FALSE) &&
           SetSecurityDescriptorOwner(&sd, with_owner ? owner : nullptr, FALSE) &&
           SetSecurityDescriptorGroup(&sd, with_group ? group : nullptr, FALSE) &&
           SetSecurityDescriptorControl(&sd, INHERITANCE, control & INHERITANCE);
}

static HANDLE create_new(const std::wstring &path, SECURITY_DESCRIPTOR *sd)
{
    SECURITY_ATTRIBUTES security = {sizeof security, sd, FALSE};
    DWORD attributes = previous_attributes & KEPT_ATTRIBUTES;
    // Shared with no one while it is written.
    return CreateFileW(path.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                       attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A new header takes the folder's inherited access, as any new file there.
int create_exclusive(private_file &file, const std::string &name)
{
    std::wstring path = wide(folder_of(file.target) + name);
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (!previous_security) {
        handle = create_new(path, nullptr);
    } else {
        bool with_owner = true, with_group = true;
        for (;;) {
            SECURITY_DESCRIPTOR sd;
            if (!copy_security(sd, with_owner, with_group))
                return error_of_last_call();
            handle = create_new(path, &sd);
            DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
            if (error == ERROR_INVALID_OWNER && with_owner)
                with_owner = false;
            else if (error == ERROR_INVALID_PRIMARY_GROUP && with_group)
                with_group = false;
            else
                break;
        }
    }
    if (handle == INVALID_HANDLE_VALUE)
        return error_of_last_call();
    file.fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_TEXT);
    if (file.fd < 0) {
        CloseHandle(handle);
        DeleteFileW(path.c_str());
        return EMFILE;
    }
    pending_fd = file.fd;
    pending_path = path;
    file.temporary = name;
    return 0;
}

int write_all(int fd, const char *bytes, std::size_t n)
{
    while (n > 0) {
        unsigned chunk = n > 0x10000 ? 0x10000u : static_cast<unsigned>(n);
        int written = _write(fd, bytes, chunk);
        if (written < 0)
            return errno;
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
    return 0;
}

// The file was created with its final rights.
int set_permissions(private_file &) { return 0; }

// Windows has no set-ID bits or file capabilities.
int keep_privileges(private_file &) { return 0; }

// The last point where an event ends the run with the old header whole: from
// the flush on, it waits until the rename is done and the run has said so.
int sync_and_close(private_file &file)
{
    stop_if_event_came();
    AcquireSRWLockExclusive(&event_lock);
    flush_begun = true;
    ReleaseSRWLockExclusive(&event_lock);
    int error = _commit(file.fd) == 0 ? 0 : errno;
    if (_close(file.fd) != 0 && error == 0)
        error = errno;
    file.fd = pending_fd = -1;
    return error;
}

int move_into_place(private_file &file)
{
    // The old file is closed first: Windows replaces no open file.
    if (file.previous >= 0)
        _close(file.previous);
    file.previous = -1;
    if (!MoveFileExW(pending_path.c_str(), wide(file.target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return error_of_last_call();
    pending_path.clear();
    file.temporary.clear();
    return 0;
}

bool remove_temporary(private_file &file)
{
    if (file.fd >= 0)
        _close(file.fd);
    file.fd = pending_fd = -1;
    if (file.temporary.empty())
        return true;
    bool removed = DeleteFileW(pending_path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
    if (removed) {
        pending_path.clear();
        file.temporary.clear();
    }
    return removed;
}

void close_all(private_file &file)
{
    if (file.previous >= 0)
        _close(file.previous);
    file.previous = -1;
    LocalFree(previous_security);
    previous_security = nullptr;
    previous_attributes = 0;
}
