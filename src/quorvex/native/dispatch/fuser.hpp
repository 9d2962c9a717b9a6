// Consecutive gates multiplied into dense blocks of a few qubits, so that a
// circuit streams the state through memory once a block instead of once a
// gate (the kernels' passes, kernels/fused.hpp).
//
// The fuser keeps open blocks on disjoint sets of qubits: each holds the
// last gates on its qubits, and since they share no qubit their order among
// themselves does not matter. A gate joins the open blocks it touches when
// their qubits and its own number at most max_qubits and the rows of the
// block so formed hold no more terms (entries that are not zero) than
// kRowTermsCap or than the rows of its parts; otherwise the largest of
// those blocks are closed, one by one, until the gate fits with the rest
// (or opens a block of its own). A closed block joins the
// block closed just before it where the two together have at most
// max_qubits qubits, under the same rule for terms (they are neighbours in
// the circuit's order). Every
// matrix is formed in double precision. The grouping depends only on the
// gates, never on the machine, so a circuit's passes, and its bits, are the
// same on every run.
#pragma once

#include <cstdint>
#include <vector>

#include "gate_dispatch.hpp"
#include "kernels/fused.hpp"

namespace quorvex::packed {

class Fuser {
public:
    explicit Fuser(int max_qubits);

    // The qubits a gate's block acts on (targets and controls), or -1 for a
    // gate that does nothing here (the identity, an ordering gate).
    static int qubit_count(const GateView& g, Op op);

    // Takes a gate that has passed validate_gate and check_dispatch: a
    // kernel row's gate, or (for a gate without one) its stored matrix,
    // already converted to complex128 and checked for shape. False, with
    // nothing changed, for a gate on more qubits than a block may have.
    bool add(const GateView& g, Op op, const kernels::c128* matrix);

    // Moves the blocks that no later gate can change any more to the end of
    // `out`, in the circuit's order.
    void take_ready(std::vector<kernels::DenseBlock>& out);
    // Moves every block to the end of `out`, in order; the fuser is then
    // empty.
    void take_all(std::vector<kernels::DenseBlock>& out);
    bool empty() const { return open_.empty() && !has_last_ && ready_.empty(); }

private:
    void close(kernels::DenseBlock&& block);

    int max_qubits_;
    std::vector<kernels::DenseBlock> open_;   // disjoint, in the order they opened
    kernels::DenseBlock last_;                // the block closed last
    bool has_last_ = false;
    std::vector<kernels::DenseBlock> ready_;  // closed before last_
};

}  // namespace quorvex::packed
