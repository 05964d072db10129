/*
 * Names the main thread and leaves everything else to app_main.
 */
#include <pthread.h>

#include "start/lib.h"

int main(int argc, char** argv) {
  pthread_setname_np(pthread_self(), "main");
  penvik::app_main(argc, argv);
}
