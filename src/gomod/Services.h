#pragma once
// What the operations use beside the settings: the transport to the gateway
// and the journal, both made once in main and living as long as the program.
namespace journal {
class Journal;
}
namespace utils {
class GatewayTransport;
}

namespace gomod {

struct Services {
    // Every exchange with the gateway goes through it, made from the trust
    // and proxy settings before the first operation.
    utils::GatewayTransport* gateway = nullptr;
    // Where every operation is recorded; none for --check, which reads and
    // writes no journal, and in tests and benches of the bare flow.
    journal::Journal* journal = nullptr;
};

}  // namespace gomod
