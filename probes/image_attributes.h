// The attributes of a process record taken from its image file and the running process:
// signer name, file size, MD5, file times, import hash and creation-time text, in that order.
#pragma once

struct ProcessItem;

// Fills them from item.ProcessPath and item.ProcessId. The first exception ends the sequence
// and reaches the caller; what was set before it stays. Callers switch redirection off.
void ZuCollectImageAttributes(ProcessItem& item);
// The same without the last one: the five taken from the image file.
void ZuCollectImageFileAttributes(ProcessItem& item);

// A run of ZuCollectImageAttributes calls on the calling thread (a population): within it, each
// image file's identity is read once, by the run's first record of that image, and stands for
// the run's later records of it. One run at a time; null when another is open (the calls then
// read every identity themselves). Reads for other threads are never affected.
void* ZuBeginImageRun() noexcept;
void ZuEndImageRun(void* run) noexcept;
