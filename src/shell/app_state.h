// The few things the whole process shares, created by start-up on the main thread before any
// worker exists. While a worker runs only the worker uses curlHandle.
#pragma once

#include <SDL.h>
#include <curl/curl.h>
#include <string>

// The program's directory as an absolute path ending in the separator; made current at start-up
// and again after every stop of the worker.
extern std::string programDir;
extern CURL* curlHandle;
extern SDL_Surface* screen;
extern SDL_Surface* bgImage;
extern SDL_Surface* barImage;
extern SDL_Surface* sepImage;
