// Turns a session's VCD and sigrok-cli's decoder output into a WaveDrom diagram of the first two
// selections (CS low) that carry a command: the four lines, one step per bit, with the spi
// decoder's bytes and the sdcard_spi decoder's commands and answers under them. Called by
// tools/wire-picture.
// Usage: node wire-picture.js DIR > diagram.json, with in DIR: session.vcd, and sigrok-cli's
// annotations with sample numbers: mosi-bits.txt, miso-bits.txt, mosi-data.txt, miso-data.txt,
// sdcard.txt.
'use strict';
const fs = require('fs');
const path = require('path');

const dir = process.argv[2];
const read = (name) => fs.readFileSync(path.join(dir, name), 'utf8');

// "590-646 spi-1: 40" -> {ss: 590, es: 646, text: "40"}
function annotations(name) {
    const out = [];
    for (const line of read(name).split('\n')) {
        const m = /^(\d+)-(\d+) [\w-]+: (.*)$/.exec(line);
        if (m) {
            out.push({ss: Number(m[1]), es: Number(m[2]), text: m[3]});
        }
    }
    return out.sort((a, b) => a.ss - b.ss);
}

// The CS level over time, from the VCD: [{time, level}], one entry per change.
function chipSelect() {
    const changes = [];
    let id = null;
    let time = 0;
    for (const line of read('session.vcd').split('\n')) {
        const v = /^\$var wire 1 (\S+) cs \$end$/.exec(line);
        if (v) {
            id = v[1];
        } else if (line.startsWith('#')) {
            time = Number(line.slice(1));
        } else if (id !== null && line.length === 1 + id.length && line.slice(1) === id) {
            changes.push({time, level: line[0]});
        }
    }
    return changes;
}

// "0110..." -> "01.0..", WaveDrom's form: a dot repeats the level before it.
function wave(levels) {
    let out = '';
    for (let i = 0; i < levels.length; ++i) {
        out += i > 0 && levels[i] === levels[i - 1] ? '.' : levels[i];
    }
    return out;
}

// A lane of labelled segments: each bit step gets the segment whose samples hold it.
function segments(bits, spans, label, kind) {
    let out = 'x';
    const data = [];
    let current = null;
    for (const bit of bits) {
        const span = spans.find((s) => s.ss <= bit.ss && bit.es <= s.es + 1);
        if (!span) {
            out += 'x';
        } else if (span === current) {
            out += '.';
        } else {
            out += kind(span);
            data.push(label(span));
        }
        current = span || null;
    }
    return {wave: wave(out + 'x'), data};
}

const mosiBits = annotations('mosi-bits.txt');
const misoBits = annotations('miso-bits.txt');
const mosiBytes = annotations('mosi-data.txt');
const misoBytes = annotations('miso-data.txt');
const card = annotations('sdcard.txt').flatMap((a) => {
    const command = /^(CMD\d+) \((\w+)\):/.exec(a.text);
    if (command) {
        return [{...a, label: `${command[1]} ${command[2]}`, command: true}];
    }
    const r1 = /^R1: 0x([0-9a-f]{2})$/.exec(a.text);
    return r1 ? [{...a, label: `R1 0x${r1[1].toUpperCase()}`, command: false}] : [];
});

// The selections: from each CS fall to the next rise.
const cs = chipSelect();
const selections = [];
for (let i = 0; i < cs.length; ++i) {
    if (cs[i].level === '0') {
        const end = cs.slice(i + 1).find((c) => c.level === '1');
        selections.push({from: cs[i].time, to: end ? end.time : Infinity});
    }
}

const groups = [];
for (const sel of selections) {
    const commands = card.filter((a) => a.command && a.ss >= sel.from && a.es <= sel.to);
    if (commands.length === 0) {
        continue;
    }
    const bits = mosiBits.filter((b) => b.ss >= sel.from && b.es <= sel.to);
    const miso = misoBits.filter((b) => b.ss >= sel.from && b.es <= sel.to);
    if (bits.length !== miso.length || bits.some((b, i) => b.ss !== miso[i].ss)) {
        throw new Error('the mosi and miso bits of the spi decoder do not pair up');
    }
    // One step before the selection and one after it, with CS high and the clock idle.
    const lane = (name, levels) => ({name, wave: wave(levels)});
    const bytes = (name, spans) => ({name, ...segments(bits, spans, (s) => s.text, () => '=')});
    const answers = segments(bits, card, (s) => s.label, (s) => (s.command ? '3' : '5'));
    const steps = (level) => level.repeat(bits.length);
    groups.push([
        commands.map((c) => c.label).join(', '),
        lane('cs', '1' + steps('0') + '1'),
        {name: 'sck', wave: 'h' + steps('n') + 'h'},
        lane('mosi', '1' + bits.map((b) => b.text).join('') + '1'),
        lane('miso', '1' + miso.map((b) => b.text).join('') + '1'),
        bytes('spi mosi', mosiBytes),
        bytes('spi miso', misoBytes),
        {name: 'sdcard_spi', ...answers},
    ]);
    if (groups.length === 2) {
        break;
    }
}
if (groups.length < 2) {
    throw new Error('the decoders found fewer than two commands');
}

const signal = [];
for (const g of groups) {
    if (signal.length > 0) {
        signal.push({});
    }
    signal.push(g);
}
const diagram = {
    signal,
    config: {skin: 'narrow'},
    head: {
        text: 'init on mmcread-sim, decoded by sigrok: ' +
            'spi (CPOL 1, CPHA 1, MSB first) and sdcard_spi',
    },
    foot: {text: 'one step per bit; CS high between the two commands is left out'},
};
process.stdout.write(JSON.stringify(diagram, null, 1) + '\n');
