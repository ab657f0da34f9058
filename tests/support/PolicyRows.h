// A row of the policy table with every field a policy carries, as the tests store it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace ravaviza::testsupport {

inline nlohmann::json policyRow(int64_t id, int64_t version, const std::string& module = "m",
                                const std::string& content = "", int64_t runState = 0,
                                const std::string& deadline = "") {
    return {{"policy_id", id},    {"policy_version", version}, {"policy_moudle", module},
            {"content", content}, {"runCycle", 600},           {"deadline", deadline},
            {"md5", ""},          {"run_state", runState},     {"max_timeout", "300"}};
}

}  // namespace ravaviza::testsupport
