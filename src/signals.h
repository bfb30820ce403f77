#pragma once

// The signals that end a process, held around the steps that a signal must
// not cut in two, and held on from -o's rename to the end of the process.
// The mask saved for that has one owner: this module.

#include <signal.h>

// The signals that end a process by default and can be caught: the faults
// too, since a crash should not leave -o's new file behind either, and the
// real-time ones. SIGXFSZ is not among them: every run ignores it, so that
// a file too large is a failed write.
sigset_t ending_signals();

// Blocks the ending signals and returns the mask as it was.
sigset_t hold_ending();

// Sets the mask back exactly as it was: what the parent blocked stays
// blocked.
void release(const sigset_t &old);

// Keeps the ending signals held from now on, `from` being the mask to
// restore: FILE holds the new text, and the status that says so must be
// what the process ends with, not a late signal.
void keep_held(const sigset_t &from);

// Restores the mask keep_held saved, if it saved one: for callers that go
// on running.
void release_held();
