// The URL transfer plugin program that the file-transfer side starts: all
// of its work is in multifetch_run.
#include "varkel_filetransfer_plugins/internal/command_line.h"

int main(int argc, char** argv) { return multifetch_run(argc, argv); }
