#pragma once
// One running instance per session. The first launch exports the hand-over object
// (interface org.SingleInstance.DBus, method ExecuteCallback(as arguments, s working_directory))
// and then asks the session bus for the instance's name once, never queueing and never replacing
// an owner, so of many simultaneous launches exactly one wins. Every other launch calls the
// winner's ExecuteCallback and ends with status 0.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kavro::app {

inline constexpr const char* kSingleInstanceInterface = "org.SingleInstance.DBus";

// Called on the hand-over thread (not the main loop) for each later launch.
using SecondInstanceCallback =
    std::function<void(const std::vector<std::string>& arguments, const std::string& cwd)>;

enum class InstanceRole {
  kFirst,   // this process owns the name and serves hand-overs
  kSecond,  // another process owns the name; this one handed over and must end
  kAlone,   // no session bus (or the bus refused): run without single-instance protection
};

// "org.kavro.Kavro" gives the bus name "org.kavro.Kavro.SingleInstance" and the object path
// "/org/kavro/Kavro/SingleInstance".
std::string single_instance_bus_name(const std::string& identifier);
std::string single_instance_object_path(const std::string& identifier);

// Decides this launch's role. For kSecond the running instance has already been called (or the
// call timed out after `call_timeout`); the caller then ends the process with status 0.
InstanceRole claim_single_instance(
    const std::string& identifier, SecondInstanceCallback callback,
    std::chrono::milliseconds call_timeout = std::chrono::seconds(10));

}  // namespace kavro::app
