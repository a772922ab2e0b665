// The reboot of the simulated device between two runs in the same sandbox.
#include "sandbox.h"

#include "sim_flash.h"

namespace sandbox {

void Sandbox::RebootDevice() const
{
    sim::Flash flash(root_);
    if (flash.Load())
        flash.Reboot();
}

} // namespace sandbox
