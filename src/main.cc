// The program's entry: it takes no arguments and always ends with status 0.
#include "shell/shell.h"

int main() {
  ostrel::runApp();
  return 0;
}
