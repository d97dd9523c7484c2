// The common steps of every request the record classes send to the kernel peer.
// Internal to the request builders (RuleRequests.cpp, EventRequests.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "client/Tarvelle.h"
#include "client/Transaction.h"
#include "records/TarvelleMesg.h"

namespace tarvelle::requests {

// act3 is always 0 in a request; arg words not given are 0.
struct Words {
    std::uint32_t act1 = 0;
    std::uint32_t act2 = 0;
    std::uint32_t arg1 = 0;
    std::uint32_t arg2 = 0;
    std::uint32_t arg3 = 0;
    std::uint32_t arg4 = 0;
    std::uint32_t arg5 = 0;
};

enum class Answer {
    Required,  // handler registrations and questions: refused without a callback
    Optional,  // registered when a callback is given, queued either way
    Change,    // optional, and the transaction id becomes 0 without a callback (rule changes)
};

struct Callback {
    std::shared_ptr<void> obj;
    Transaction::Selector sel;
    Transaction::Context ctx;
    bool withCtx = false;  // the operation passes a context on

    bool given() const { return obj && sel; }
};

inline Callback callback(std::shared_ptr<void> obj, Transaction::Selector sel) {
    return Callback{std::move(obj), std::move(sel), nullptr, false};
}

inline Callback callback(std::shared_ptr<void> obj, Transaction::Selector sel, Transaction::Context ctx) {
    return Callback{std::move(obj), std::move(sel), std::move(ctx), true};
}

inline Tarvelle& clientOrDefault(Tarvelle* client) { return client ? *client : Tarvelle::getInstance(); }

// Builds the message (with mesgData as its own payload) and the transaction of
// kind Trans around body, gives it its callback, then registers and queues it
// (queueRequest registers first and takes the registration back when the queue
// is full). None when refused.
template <class Trans>
std::shared_ptr<Trans> send(Tarvelle* client, const Words& w, typename Trans::BodyRef body, Callback cb,
                            Answer answer, std::optional<Data> mesgData = std::nullopt) {
    if (answer == Answer::Required && !cb.given()) return nullptr;
    auto mesg = std::make_shared<TarvelleMesg>();
    mesg->setAct1(w.act1);
    mesg->setAct2(w.act2);
    mesg->setAct3(Act3::kRequest);
    mesg->setArg1(w.arg1);
    mesg->setArg2(w.arg2);
    mesg->setArg3(w.arg3);
    mesg->setArg4(w.arg4);
    mesg->setArg5(w.arg5);
    mesg->setData(std::move(mesgData));
    auto trans = std::make_shared<Trans>(mesg, std::move(body));
    if (cb.given()) {
        if (cb.withCtx)
            trans->setCallback(std::move(cb.obj), std::move(cb.sel), std::move(cb.ctx));
        else
            trans->setCallback(std::move(cb.obj), std::move(cb.sel));
    } else if (answer == Answer::Change) {
        // Nobody waits for the answer.
        mesg->setTran(0);
    }
    clientOrDefault(client).queueRequest(trans);
    return trans;
}

}  // namespace tarvelle::requests
