/* The physical limit of a line server on this machine: read a line, write one fixed reply,
   flush it so the client has it at once. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  static const char kReply[] = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  char* line = NULL;
  size_t capacity = 0;
  while (getline(&line, &capacity, stdin) != -1) {
    fputs(kReply, stdout);
    fflush(stdout);
  }
  free(line);
  return 0;
}
