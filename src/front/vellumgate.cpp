// vellumgate: a CGI program that signs a node in to GitHub Copilot.
#include "front/front.h"

int main(int argc, char **argv) { return front_main(argc, argv); }
