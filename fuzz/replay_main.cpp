// Runs a fuzz target's entry point over the files named on the command line
// (or every file in the folders named), without libFuzzer: the ordinary
// test suite replays the seeds and every input that once found a fault.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize);

namespace {

bool Replay(const std::filesystem::path &path) {
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> data;
    uint8_t ab[4096];
    size_t n;
    while ((n = std::fread(ab, 1, sizeof ab, fp)) > 0)
        data.insert(data.end(), ab, ab + n);
    std::fclose(fp);
    std::printf("replay %s (%zu bytes)\n", path.c_str(), data.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    int nReplayed = 0;
    bool bOk = true;
    for (int i = 1; i < argc; i++) {
        const std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            for (const auto &entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file()) {
                    bOk = Replay(entry.path()) && bOk;
                    nReplayed++;
                }
        } else {
            bOk = Replay(arg) && bOk;
            nReplayed++;
        }
    }
    std::printf("%d inputs replayed\n", nReplayed);
    return bOk && nReplayed > 0 ? 0 : 1;
}
