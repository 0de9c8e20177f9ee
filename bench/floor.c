/* The floor of one forwarded call: the durable writes it cannot do without, done directly.
   Each trip writes a request, claims it, and writes an answer of about 600 bytes as the mailbox
   does: a staged file created, written, flushed to the drive, renamed into its folder, and the
   folder flushed; the claim a rename from the inbox into taken with the inbox flushed, so that
   a power cut cannot bring a claimed request back. Usage: floor FOLDER COUNT. Prints the median and the 99th percentile of COUNT timed
   trips, in microseconds, after a few untimed ones. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kWarmUp = 10, kBytes = 600 };

static void fail(const char* what, const char* path) {
  fprintf(stderr, "floor: %s %s: ", what, path);
  perror(NULL);
  exit(1);
}

static void staged_write(const char* folder, const char* name, const char* bytes) {
  char staged[4096], final[4096];
  snprintf(staged, sizeof staged, "%s/.%s.tmp", folder, name);
  snprintf(final, sizeof final, "%s/%s", folder, name);
  int file = open(staged, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file < 0) fail("cannot create", staged);
  if (write(file, bytes, kBytes) != kBytes) fail("cannot write", staged);
  if (fsync(file) != 0) fail("cannot flush", staged);
  close(file);
  if (rename(staged, final) != 0) fail("cannot rename", staged);
  int directory = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0 || fsync(directory) != 0) fail("cannot flush", folder);
  close(directory);
}

static void claim(const char* inbox, const char* taken, const char* name) {
  char from[4200], to[4200];
  snprintf(from, sizeof from, "%s/%s", inbox, name);
  snprintf(to, sizeof to, "%s/%s", taken, name);
  if (rename(from, to) != 0) fail("cannot claim", from);
  int directory = open(inbox, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0 || fsync(directory) != 0) fail("cannot flush", inbox);
  close(directory);
}

static long long now_ns(void) {
  struct timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  return (long long)at.tv_sec * 1000000000LL + at.tv_nsec;
}

static int by_value(const void* a, const void* b) {
  long long x = *(const long long*)a, y = *(const long long*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc != 3 || atoi(argv[2]) <= 0) {
    fprintf(stderr, "usage: floor FOLDER COUNT\n");
    return 2;
  }
  const int count = atoi(argv[2]);
  char inbox[4096], outbox[4096], taken[4096];
  snprintf(inbox, sizeof inbox, "%s/inbox", argv[1]);
  snprintf(outbox, sizeof outbox, "%s/outbox", argv[1]);
  snprintf(taken, sizeof taken, "%s/taken", argv[1]);
  if (mkdir(inbox, 0700) != 0) fail("cannot make", inbox);
  if (mkdir(outbox, 0700) != 0) fail("cannot make", outbox);
  if (mkdir(taken, 0700) != 0) fail("cannot make", taken);

  char bytes[kBytes];
  memset(bytes, 'w', sizeof bytes);
  long long* trips = malloc(sizeof *trips * (size_t)count);
  if (trips == NULL) return 1;
  char name[64], path[4200];
  for (int i = 0; i < kWarmUp + count; ++i) {
    snprintf(name, sizeof name, "%032x.json", i);
    const long long started = now_ns();
    staged_write(inbox, name, bytes);
    claim(inbox, taken, name);
    staged_write(outbox, name, bytes);
    const long long ended = now_ns();
    if (i >= kWarmUp) trips[i - kWarmUp] = ended - started;
    /* Removed as the workspace and the bridge do, outside the timed part. */
    snprintf(path, sizeof path, "%s/%s", taken, name);
    unlink(path);
    snprintf(path, sizeof path, "%s/%s", outbox, name);
    unlink(path);
  }
  qsort(trips, (size_t)count, sizeof *trips, by_value);
  const long long median = trips[count / 2];
  const long long p99 = trips[(int)ceil(0.99 * count) - 1];
  printf("%.1f %.1f\n", median / 1000.0, p99 / 1000.0);
  free(trips);
  return 0;
}
