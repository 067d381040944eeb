// Reference of the warm check: fstatat (links followed) of every file named in a list, relative to
// the opened install folder, on one thread. Nothing else: no cache, no manifest, no hashing.
//   warm_check_fstatat DIR LIST   LIST holds one path below DIR per line; prints the seconds
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static char* read_list(const char* path, size_t* count) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* text = malloc((size_t)size + 1);
  if (!text || fread(text, 1, (size_t)size, f) != (size_t)size) exit(1);
  fclose(f);
  text[size] = '\0';
  *count = 0;
  for (char* p = text; (p = strchr(p, '\n')); ++p) *p = '\0', ++*count;
  return text;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: warm_check_fstatat DIR LIST\n");
    return 2;
  }
  size_t count;
  char* names = read_list(argv[2], &count);
  const int dir = open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!names || dir < 0) {
    perror("warm_check_fstatat");
    return 1;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  size_t found = 0;
  const char* name = names;
  for (size_t i = 0; i < count; ++i, name += strlen(name) + 1) {
    struct stat st;
    if (fstatat(dir, name, &st, 0) == 0 && S_ISREG(st.st_mode)) ++found;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (found != count) {
    fprintf(stderr, "warm_check_fstatat: %zu of %zu files found\n", found, count);
    return 1;
  }
  printf("%.4f\n", (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9);
  return 0;
}
