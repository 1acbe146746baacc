// Keeps an X server's raised nice for the daemons of one user, and puts it back when the last of
// them has gone. Started by vx-host-proto only, which hands it what it acts on.
#include "platform/sched/NiceKeeper.h"

int main() {
    return vx::NiceKeeper::programMain();
}
