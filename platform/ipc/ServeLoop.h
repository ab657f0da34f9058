// The request/reply serving loop behind message ports and named connections: it accepts clients
// on a registered name and answers their frames one at a time on a serial queue of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Endpoint.h"

namespace ravaviza::ipc {

class ServeLoop {
  public:
    struct Options {
        size_t maxRequestBytes = 32u << 20;
        // Clients served at once. Beyond these, connections wait their turn (accepted, unread)
        // for as long as their callers wait.
        size_t maxClients = 64;
        // Of those, what one user other than root may take, and how many only root may take.
        size_t maxClientsPerUser = 16;
        size_t rootReserve = 16;
        // Connections of users other than root that may wait for a turn: per user and together.
        // Beyond these, a user's new connections are closed at once. Root's always wait.
        size_t maxWaitingPerUser = 128;
        size_t maxWaiting = 512;
        // A connection waits at most this long for a turn (its caller has given up by then).
        std::chrono::duration<double> maxWait{120.0};
        // Bytes of requests being assembled: per user (0: twice maxRequestBytes), and of all
        // users other than root together (0: four times maxRequestBytes).
        size_t maxHeldBytesPerUser = 0;
        size_t maxHeldBytesOthers = 0;
        // Once a frame's first byte has arrived, the rest must follow within this time; a
        // one-request client must also send its request within it.
        std::chrono::duration<double> frameTimeout{5.0};
        // A reply the client does not take within this time drops the client.
        std::chrono::duration<double> replyTimeout{10.0};
        // A persistent connection idle this long gives its turn up to a waiting connection of
        // the same user (or of any user but root when those have no turn left).
        std::chrono::duration<double> idleYield{2.0};
        // Each connection carries one request and its reply (message ports).
        bool closeAfterReply = false;
    };

    // A reply frame: the data, then an optional trailing byte sent with it without a copy.
    struct Reply {
        Reply(std::vector<uint8_t> d, std::optional<uint8_t> t = std::nullopt)
            : data(std::move(d)), trailer(t) {}
        std::vector<uint8_t> data;
        std::optional<uint8_t> trailer;
    };
    // Answers one request; nothing drops the client without a reply (a malformed request).
    using Handler =
        std::function<std::optional<Reply>(std::vector<uint8_t>& request, const PeerCredentials& peer)>;

    ServeLoop(std::unique_ptr<ListeningEndpoint> endpoint, Options options, Handler handler);
    // stopAndWait().
    ~ServeLoop();
    ServeLoop(const ServeLoop&) = delete;
    ServeLoop& operator=(const ServeLoop&) = delete;

    // Starts serving on a serial queue labelled `label`: the listening socket and the clients are
    // watched on the process's event thread, and everything else (accepting, reading, answering,
    // the checks each second while a request or a turn is due) runs on that queue, so requests
    // are answered one at a time, in order, and no thread is held between them. keepAlive is held until
    // serving has ended (what the handler refers to). False when already started or stopped.
    bool start(const std::string& label, std::shared_ptr<const void> keepAlive = nullptr);

    // Serves until stop(): start(), then waits until serving has ended. Returns at once when
    // already stopped or started.
    void run(const std::string& label = "ipc.serve", std::shared_ptr<const void> keepAlive = nullptr);

    // From any thread, also from inside the handler: the name is given up at once (new clients
    // find nothing), and serving ends once the request in hand is answered.
    void stop();
    // stop(), then, unless called on the loop's queue, waits until serving has ended: no request
    // is being answered and none will be.
    void stopAndWait();
    bool isStopped() const;

    // True when called on the loop's queue while it serves (inside the handler).
    bool isServingThread() const;

    // Waits until serving has ended, or never started; false at the time-out or when called on
    // the loop's queue.
    bool waitUntilIdle(std::chrono::duration<double> limit);

    // What the loop holds now, for tests and diagnostics.
    struct Load {
        size_t served = 0;
        size_t waiting = 0;
        size_t heldBytes = 0;
    };
    Load load() const;

  private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace ravaviza::ipc
