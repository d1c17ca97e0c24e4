/*
 * Sweeps the service's COM links from a separate run of the program, but only after taking the
 * instance lock under the service's name; each refusal ends in 1 with a line on standard error.
 */
#include "src/service/app/LeftLinks.h"

#include <cstdio>
#include <string>

#include "platform/driver/LinkGuard.h"
#include "platform/folders.h"
#include "platform/service/InstanceLock.h"
#include "src/service/ServiceSettings.h"

int RemoveLinksLeftBehind() {
    using Result = platform::service::InstanceLock::Result;
    const char* name = CServiceSettings::kServiceName;
    // Lives until the function returns, so the sweep below runs with the lock still held.
    const platform::service::InstanceLock instance(name);
    if (instance.State() == Result::HeldElsewhere) {
        std::fprintf(stderr, "%s %s: a service or its link guard still runs; its links stay.\n",
                     name, kRemoveLinksOption);
        return 1;
    }
    if (instance.State() != Result::Taken) {
        // With a refusal text "x" the line ends "x; error 5"; without one, just "error 5".
        const std::string why = instance.Refusal().empty() ? "" : instance.Refusal() + "; ";
        std::fprintf(stderr, "%s %s: cannot lock %s: %serror %u\n", name, kRemoveLinksOption,
                     instance.Path().c_str(), why.c_str(), static_cast<unsigned>(instance.Error()));
        return 1;
    }
    platform::driver::RemoveServiceLinks(platform::FolderPath(platform::Folder::PortLinks));
    return 0;
}
