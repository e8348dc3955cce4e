// What Windows says of a file's access, for the header test's Windows leg:
//
//   file_security show FILE          its owner, group and DACL in SDDL, then
//                                    its attributes in hex, one line each
//   file_security attributes FILE X  sets its attributes to the hex X
//
// Exit status 0, or 1 with the failed call's error on standard error.

#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static const SECURITY_INFORMATION SHOWN =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

static std::wstring wide(const char *text)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring result(n > 0 ? static_cast<std::size_t>(n) : 1, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text, -1, &result[0], n);
    result.resize(result.size() - 1);
    return result;
}

static int failed(const char *call)
{
    std::fprintf(stderr, "%s failed: error %lu\n", call, GetLastError());
    return 1;
}

static int show(const std::wstring &name)
{
    DWORD size = 0;
    GetFileSecurityW(name.c_str(), SHOWN, nullptr, 0, &size);
    if (size == 0)
        return failed("GetFileSecurityW");
    std::string sd(size, '\0');
    if (!GetFileSecurityW(name.c_str(), SHOWN, &sd[0], size, &size))
        return failed("GetFileSecurityW");
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(&sd[0], SDDL_REVISION_1, SHOWN, &text, nullptr))
        return failed("ConvertSecurityDescriptorToStringSecurityDescriptorW");
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return failed("GetFileAttributesW");
    std::printf("%ls\n%lx\n", text, attributes);
    LocalFree(text);
    return 0;
}

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "show") == 0)
        return show(wide(argv[2]));
    if (argc == 4 && std::strcmp(argv[1], "attributes") == 0) {
        if (!SetFileAttributesW(wide(argv[2]).c_str(), std::strtoul(argv[3], nullptr, 16)))
            return failed("SetFileAttributesW");
        return 0;
    }
    std::fprintf(stderr, "usage: file_security show FILE | attributes FILE HEX\n");
    return 2;
}
