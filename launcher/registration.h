// Creating a player account on the shard, bound to this computer.
#pragma once

// The whole account dialogue; prints its own messages.
void registerAccount();
