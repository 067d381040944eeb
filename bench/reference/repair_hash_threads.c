// Reference of the repair hash: SHA-256 (OpenSSL EVP) of every file named in a list, on THREADS
// threads taking files from a shared counter, 64 KiB reads. Nothing else: no cache, no manifest.
//   repair_hash_threads DIR LIST THREADS   LIST holds one path below DIR per line; prints seconds
#define _GNU_SOURCE
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// Bytes per read call; each worker allocates one buffer of this size.
enum { kBuffer = 64 * 1024 };

// Set by main before any thread starts and only read afterwards, except g_next (the next list
// index to claim) and g_failed (set when any open or read fails).
static int g_dir;
static char** g_names;
static size_t g_count;
static atomic_size_t g_next;
static atomic_int g_failed;

static void* worker(void* unused) {
  (void)unused;
  char* buffer = malloc(kBuffer);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* sha256 = EVP_sha256();
  // fetch_add gives each index to exactly one thread; once it passes g_count the thread leaves, so
  // faster threads take more files.
  for (size_t i; (i = atomic_fetch_add(&g_next, 1)) < g_count;) {
    const int fd = openat(g_dir, g_names[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      atomic_store(&g_failed, 1);
      continue;
    }
    // One context per thread is reinitialised for each file; the digest is computed and then
    // dropped, since only the time is printed.
    EVP_DigestInit_ex(ctx, sha256, NULL);
    ssize_t n;
    while ((n = read(fd, buffer, kBuffer)) > 0) EVP_DigestUpdate(ctx, buffer, (size_t)n);
    // A failed read still finalises and closes the file; the failure is reported only after all
    // threads join.
    if (n < 0) atomic_store(&g_failed, 1);
    unsigned char digest[32];
    EVP_DigestFinal_ex(ctx, digest, NULL);
    close(fd);
  }
  EVP_MD_CTX_free(ctx);
  free(buffer);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: repair_hash_threads DIR LIST THREADS\n");
    return 2;
  }
  FILE* list = fopen(argv[2], "r");
  g_dir = open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!list || g_dir < 0) {
    perror("repair_hash_threads");
    return 1;
  }
  size_t capacity = 1024;
  g_names = malloc(capacity * sizeof *g_names);
  char* line = NULL;
  size_t line_size = 0;
  ssize_t len;
  // The trailing newline is stripped; a last line without one is kept whole.
  while ((len = getline(&line, &line_size, list)) > 0) {
    if (line[len - 1] == '\n') line[len - 1] = '\0';
    if (g_count == capacity) g_names = realloc(g_names, (capacity *= 2) * sizeof *g_names);
    g_names[g_count++] = strdup(line);
  }
  const int threads = atoi(argv[3]);
  pthread_t ids[64];
  // ids holds 64 entries, so counts outside 1..64 exit with status 2 before any thread starts.
  if (threads < 1 || threads > 64) return 2;
  struct timespec start, end;
  // Only the hashing is timed, not reading the list.
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int t = 0; t < threads; ++t) pthread_create(&ids[t], NULL, worker, NULL);
  for (int t = 0; t < threads; ++t) pthread_join(ids[t], NULL);
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (atomic_load(&g_failed)) {
    fprintf(stderr, "repair_hash_threads: a file could not be read\n");
    return 1;
  }
  printf("%.4f\n", (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9);
  return 0;
}
