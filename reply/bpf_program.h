// Classic BPF programs for the reply sockets: forward jumps to labels resolved at
// the end, and the one way a filter is put on a socket.
#pragma once

#include <linux/filter.h>
#include <stddef.h>
#include <stdint.h>

// A program of at most Room instructions with Labels jump targets and at most
// Fixups conditional jumps; instructions beyond Room are dropped.
template <size_t Room, int Labels, size_t Fixups>
class BpfProgram {
  public:
    explicit BpfProgram(sock_filter (&code)[Room]) : code_(code) {}

    void op(uint16_t code, uint32_t k) { emit(BPF_STMT(code, k)); }

    // A conditional jump: on true to label yes, else to label no.
    void jump(uint16_t code, uint32_t k, int yes, int no) {
        if (fixup_count_ < Fixups) fixups_[fixup_count_++] = {count_, yes, no};
        emit(BPF_JUMP(code, k, 0, 0));
    }

    void label(int name) { labels_[name] = count_; }

    // Resolves the jumps; returns the program's length in instructions.
    size_t finish() {
        for (size_t i = 0; i < fixup_count_; i++) {
            const Fixup& f = fixups_[i];
            code_[f.at].jt = static_cast<uint8_t>(labels_[f.yes] - f.at - 1);
            code_[f.at].jf = static_cast<uint8_t>(labels_[f.no] - f.at - 1);
        }
        return count_;
    }

  private:
    struct Fixup {
        size_t at;
        int yes, no;
    };
    void emit(sock_filter instruction) {
        if (count_ < Room) code_[count_++] = instruction;
    }
    sock_filter (&code_)[Room];
    size_t count_ = 0;
    size_t labels_[Labels] = {};
    Fixup fixups_[Fixups] = {};
    size_t fixup_count_ = 0;
};

// Attaches the program of length instructions to socket, then drops, unread, what
// the socket queued before it: the host's traffic since the socket was opened, which
// went past no filter and, with no probe sent yet, answers nothing. False when the
// kernel refuses the filter (nothing is dropped then).
bool attach_filter(int socket, sock_filter* program, size_t length);
