/*
 * Hands the process to HostMenuApp::run and returns its exit status.
 */
#include "apps/vx-host-menu/HostMenuApp.h"

int main(int argc, char** argv) {
    return vx::HostMenuApp::run(argc, argv);
}
