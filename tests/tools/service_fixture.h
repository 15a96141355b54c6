// A sandbox whose /var/rvl holds one scripted transport service peer, and a
// way to run a tool inside it.
#pragma once

#include "harness.h"
#include "trans_service.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tovtools {

struct ServiceFixture {
    explicit ServiceFixture(const std::string& endpoint_name)
        : endpoint(sandbox.rvl + "/" + endpoint_name), peer(endpoint)
    {
    }

    tovtest::RunResult run(const std::string& program, std::vector<std::string> args,
                           tovtest::RunOptions options = {}) const
    {
        options.args = std::move(args);
        options.sandbox = &sandbox;
        return tovtest::run(tovtest::bin(program), options);
    }

    tovtest::Sandbox sandbox;
    std::string endpoint;
    tovsim::TransServicePeer peer;
};

// Host-byte-order bytes of 32-bit integers, as the services send and expect them.
inline std::string ints(const std::vector<int32_t>& values)
{
    std::string bytes(values.size() * sizeof(int32_t), '\0');
    if (!values.empty())
        memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

} // namespace tovtools
