// A plain main for a fuzz target: runs every file named on the command line
// (a directory stands for the files in it) through LLVMFuzzerTestOneInput, so
// a saved input can be replayed under a debugger or with any compiler.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool ReadWhole(const std::string &path, std::vector<uint8_t> *bytes) {
  FILE *fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return false;
  bytes->clear();
  int c;
  while ((c = std::fgetc(fp)) != EOF) bytes->push_back(uint8_t(c));
  const bool ok = !std::ferror(fp);
  std::fclose(fp);
  return ok;
}

// The regular files in `dir`, by name, so that runs are repeatable.
std::vector<std::string> FilesIn(const std::string &dir) {
  std::vector<std::string> files;
  std::error_code error;  // a folder that cannot be read holds no files
  for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
    std::error_code ignored;
    if (entry.is_regular_file(ignored))
      files.push_back(dir + "/" + entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE|DIR...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::error_code ignored;
    if (std::filesystem::is_directory(argv[i], ignored)) {
      const std::vector<std::string> files = FilesIn(argv[i]);
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else {
      inputs.push_back(argv[i]);
    }
  }
  std::vector<uint8_t> bytes;
  for (const std::string &path : inputs) {
    if (!ReadWhole(path, &bytes)) {
      std::fprintf(stderr, "%s: cannot be read\n", path.c_str());
      return 2;
    }
    std::fprintf(stderr, "%s\n", path.c_str());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::fprintf(stderr, "%zu inputs replayed\n", inputs.size());
  return 0;
}
