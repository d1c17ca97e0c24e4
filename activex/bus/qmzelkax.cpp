// qmzelkax: the scripting control on the user's session bus. It takes the bus name
// com.quillomark.QMZELK, publishes one control at /com/quillomark/QMZELK/QMZELKControl and runs
// until SIGTERM or SIGINT, or until the bus goes away. The bus starts it on first use through
// its service file. Events of the client library are handed to this loop's thread through the
// control's apartment (an eventfd the loop watches).
#include <signal.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "activex/bus/BusControl.h"
#include "activex/bus/BusMembers.h"
#include "platform/automation/Apartment.h"

namespace {

int Fail(const char* what, int status) {
    std::fprintf(stderr, "qmzelkax: %s: %s\n", what, std::strerror(-status));
    return 1;
}

int OnWork(sd_event_source* /*source*/, int /*fd*/, std::uint32_t /*events*/, void* userdata) {
    static_cast<automation::Apartment*>(userdata)->RunPending();
    return 0;
}

struct BusHandles {
    sd_event* event = nullptr;
    sd_bus* bus = nullptr;
    ~BusHandles() {
        if (bus != nullptr) {
            sd_bus_flush_close_unref(bus);
        }
        if (event != nullptr) {
            sd_event_unref(event);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s (no arguments; started by the session bus)\n", argv[0]);
        return 2;
    }
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);

    BusHandles handles;
    int status = sd_event_default(&handles.event);
    if (status < 0) {
        return Fail("event loop", status);
    }
    sd_event_add_signal(handles.event, nullptr, SIGTERM, nullptr, nullptr);
    sd_event_add_signal(handles.event, nullptr, SIGINT, nullptr, nullptr);
    status = sd_bus_open_user(&handles.bus);
    if (status < 0) {
        return Fail("session bus", status);
    }
    sd_bus_set_exit_on_disconnect(handles.bus, 1);
    status = sd_bus_attach_event(handles.bus, handles.event, SD_EVENT_PRIORITY_NORMAL);
    if (status < 0) {
        return Fail("attach", status);
    }

    automation::Apartment apartment;
    sd_event_source* work = nullptr;
    status =
        sd_event_add_io(handles.event, &work, apartment.Descriptor(), EPOLLIN, &OnWork, &apartment);
    if (status < 0) {
        return Fail("apartment", status);
    }
    int result = 0;
    {
        qmzelkax::bus::BusControl control(handles.bus, apartment);
        status = control.Publish();
        if (status >= 0) {
            status = sd_bus_request_name(handles.bus, qmzelkax::bus::kBusName, 0);
        }
        if (status < 0) {
            result = Fail("publish", status);
        } else {
            status = sd_event_loop(handles.event);
            if (status < 0) {
                result = Fail("loop", status);
            }
        }
    }
    sd_event_source_unref(work);
    apartment.RunPending();  // events for the ended control find it gone
    return result;
}
