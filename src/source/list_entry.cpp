/*
 * The first letter of an entry's mode decides its kind; an empty mode matches none.
 */
#include "source/list_entry.h"

bool isDirectoryEntry(const ListEntry& entry) {
    return !entry.mode.empty() && entry.mode[0] == 'd';
}

bool isLinkEntry(const ListEntry& entry) {
    return !entry.mode.empty() && entry.mode[0] == 'l';
}

bool isFileEntry(const ListEntry& entry) {
    return !entry.mode.empty() && entry.mode[0] == '-';
}
