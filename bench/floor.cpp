// Reads standard input to its end, prints argv[1] and writes argv[2] into the
// key file: everything a run of the tool must do, and nothing else.
#include <fstream>
#include <iostream>
#include <limits>

int main(int argc, char *argv[])
{
    if (argc < 3)
        return 2;
    std::ios::sync_with_stdio(false);
    std::cin.ignore(std::numeric_limits<std::streamsize>::max());
    std::cout << argv[1];
    std::ofstream fout("HMAC-SHA2_keyData.h", std::ios::out | std::ios::trunc);
    fout << argv[2];
    fout.close();
    return fout ? 0 : 1;
}
