#include "app/server_main.hpp"

int main(int argc, char** argv) { return quorvane::run_server_main(argc, argv); }
