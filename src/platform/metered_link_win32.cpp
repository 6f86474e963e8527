#include "platform/metered_link.h"

#include <cstdio>

#include <windows.h>
#include <netlistmgr.h>
#include <objbase.h>

namespace platform {

namespace {

std::string hresultText(const char* call, HRESULT result) {
    char text[64];
    std::snprintf(text, sizeof text, "%s failed (0x%08lx)", call, static_cast<unsigned long>(result));
    return std::string("the Network List Manager cannot be asked: ") + text;
}

}  // namespace

LinkCost linkCost() {
    // The calling thread may have COM already (in either model); only a start of our own is undone.
    HRESULT started = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool ownCom = SUCCEEDED(started);
    INetworkCostManager* manager = nullptr;
    HRESULT made = CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkCostManager,
                                    reinterpret_cast<void**>(&manager));
    LinkCost cost;
    if (FAILED(made)) {
        cost.said = hresultText("CoCreateInstance", made);
    } else {
        DWORD flags = 0;
        // No destination: the cost of the machine's preferred connection, the one traffic takes.
        HRESULT asked = manager->GetCost(&flags, nullptr);
        if (FAILED(asked)) {
            cost.said = hresultText("GetCost", asked);
        } else {
            // Fixed and variable plans cost by the byte; roaming and a plan over its limit too.
            const DWORD byTheByte = NLM_CONNECTION_COST_FIXED | NLM_CONNECTION_COST_VARIABLE |
                                    NLM_CONNECTION_COST_OVERDATALIMIT | NLM_CONNECTION_COST_ROAMING;
            cost.metered = (flags & byTheByte) != 0;
            char text[96];
            std::snprintf(text, sizeof text, "the Network List Manager: cost 0x%lx (%s)",
                          static_cast<unsigned long>(flags), cost.metered ? "metered" : "not metered");
            cost.said = text;
        }
        manager->Release();
    }
    if (ownCom) CoUninitialize();
    return cost;
}

}  // namespace platform
