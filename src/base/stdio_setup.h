// The process-wide setup of a program that moves bytes through standard input and output.
#pragma once

namespace halvik::base {

// Standard input and output carry bytes unchanged, and writing to a reader that went away is an
// error value rather than the end of the process.
void SetUpStdio();

}  // namespace halvik::base
