// Replays every file of the given folders (or files) through the fuzz
// target, so that CI runs the corpus without libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int replay_file(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::perror(path.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int runs = 0;
  for (int i = 1; i < argc; i++) {
    struct stat st;
    if (stat(argv[i], &st) != 0) continue;  // a target without a corpus yet
    if (!S_ISDIR(st.st_mode)) {
      if (replay_file(argv[i]) != 0) return 1;
      runs++;
      continue;
    }
    DIR *d = opendir(argv[i]);
    if (!d) continue;
    while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (replay_file(std::string(argv[i]) + "/" + e->d_name) != 0) return 1;
      runs++;
    }
    closedir(d);
  }
  std::printf("replayed %d inputs\n", runs);
  return 0;
}
