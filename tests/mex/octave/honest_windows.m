% Windows that never pass absent samples as real, in Octave against the simulator (2 front
% ends at a tenth of real time, clock from 900000, a spike every 300 ticks, control port
% 7000): a window read right after start-up, a front end whose stream stopped, a clock
% reset, and spike packets lost on the way.
sim = @(command) system(sprintf('bash -c ''echo %s > /dev/udp/127.0.0.1/7000''', command));
sample = @(m, s, c, t) mod(t + 37 * c + 101 * s + 211 * m, 4096) - 2048;
% The samples of a row that arrived follow the formula at the window's own times.
dated = @(row, t, m, c) isequal(row(row ~= -32768), sample(m, 1, c, t(row ~= -32768)));

% Right after start-up: 1 s of "raw" (30000 samples) holds what arrived since the start-up
% and marks the rest missing (-32768 counts, -8192 uV scaled), never zeros.
assert(kivomex('time'));
[d, t0] = kivomex('cont-adc', 3, 1000, 'raw');
t = double(t0) + (0:numel(d) - 1);
assert(d(1) == -32768 && sum(d == -32768) > numel(d) / 2);
assert(dated(d, t, 1, 2));
[u, tu] = kivomex('cont', 3, 1000, 'raw');
assert(u(1) == -8192);

% A front end's stream stopped: its row ends at the instrument's time with missing samples,
% in line with the row of the front end that goes on.
pause(1);
kivomex('signal', 1:32, 'raw', 0);
pause(0.5);
[d, t0] = kivomex('cont-adc', [3 40], 300, 'raw');
t = double(t0) + (0:size(d, 2) - 1);
assert(all(d(1, end - 299:end) == -32768));
assert(all(d(2, end - 299:end) ~= -32768));
assert(dated(d(1, :), t, 1, 2) && dated(d(2, :), t, 3, 7));
kivomex('signal', 1:32, 'raw', 1);

% A clock reset (the instrument restarted): the window reaches back before the new zero,
% where nothing arrived, and is dated by the true instrument time (modulo 2^32).
sim('reset-clock');
pause(0.3);
[d, t0] = kivomex('cont-adc', 40, 1000, 'raw');
t = mod(double(t0) + (0:numel(d) - 1), 2^32);
assert(double(t0) > 2^32 - 30000);
assert(d(1) == -32768 && d(end) ~= -32768);
assert(dated(d, t, 3, 7));
s = kivomex('link');
assert(s.clockResets >= 1);

% Seven spike packets of electrode 1 lost just after a read: the next read says how many
% packets, once.
kivomex('spike', 1);
sim('drop 2 5 7');
pause(1.5);
lastwarn('');
[n, times] = kivomex('spike', 1);
[text, id] = lastwarn();
assert(strcmp(text, 'kivomex: Lost spike packets: 7 on electrode 1') && strcmp(id, 'kivomex:lostPackets'), text);  % Octave names the plug-in
lastwarn('');
[n, times] = kivomex('spike', 1);
assert(isempty(lastwarn()), lastwarn());
kivomex('close');
