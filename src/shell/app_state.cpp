/*
 * Defines the process-wide state; the pointers stay null until start-up assigns them.
 */
#include "shell/app_state.h"

std::string programDir;
CURL* curlHandle = nullptr;
SDL_Surface* screen = nullptr;
SDL_Surface* bgImage = nullptr;
SDL_Surface* barImage = nullptr;
SDL_Surface* sepImage = nullptr;
