#pragma once
// How the wake-word helper stays tied to ORVEL: it ends when its parent goes.
namespace orvel {
// The parent-death signal where the platform has one, and a thread that ends the process at the end
// of stdin (ORVEL holds the other end of that pipe).
void end_with_parent();
}  // namespace orvel
