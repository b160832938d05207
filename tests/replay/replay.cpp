// A fuzz target's check run over given files, without libFuzzer, so that every
// build (GCC or clang, any architecture, under an emulator too) replays the
// seed corpora: <target>_replay FILE... A broken property aborts, as it does
// under the fuzzer. Fails when a file cannot be read or none is given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::string bytes;
    FILE* f = std::fopen(argv[i], "rb");
    bool read = f != nullptr;
    if (read) {
      char chunk[4096];
      size_t n = 0;
      while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
      read = std::ferror(f) == 0;
      std::fclose(f);
    }
    if (!read) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%d inputs replayed\n", argc - 1);
  return 0;
}
