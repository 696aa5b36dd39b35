// The orvo command-line tool.
#include "app/app.h"

int main(int argc, char** argv) { orvo::app::Main(argc, argv); }
