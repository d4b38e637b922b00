#pragma once

// Fixed once before the library starts; read without a lock afterwards.
struct PlatformPaths {
    int isAndroid;
    char requestPipePath[64];
    char responsePipePath[64];
};

extern PlatformPaths platformPaths;

// Decides Android from the kernel version text (or /data/data) and fixes the FIFO paths.
void initPlatformPaths();

// The pure decision, for tests: kernel version text and whether /data/data exists.
bool platformIsAndroid(const char* kernelVersion, bool dataDataExists);
