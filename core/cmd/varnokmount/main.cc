// varnokmount: sets up the access grant, mounts and unmounts the drive.
#include <iostream>
#include <string>
#include <vector>

#include "core/cmd/varnokmount/tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return varnok::tool::Run(args, std::cout, std::cerr);
}
