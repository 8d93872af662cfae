% A stream re-described with another channel count, in Octave against the simulator (2 front
% ends at a tenth of real time, control port 7000): front end 1's "raw" goes from 32 channels
% to 16, descriptor and packets alike. That is a configuration change: the plug-in closes
% itself and says so (kivomex:closed) instead of dropping the packets that no longer fit, and
% a start-up call connects to the instrument as it now is.
sim = @(command) system(sprintf('bash -c ''echo %s > /dev/udp/127.0.0.1/7000''', command));
sample = @(m, s, c, t) mod(t + 37 * c + 101 * s + 211 * m, 4096) - 2048;
changed = 'TAVU configuration changed.  Please restart kivomex.';

assert(kivomex('time') > 0);
s = kivomex('link');
assert(s.connected && ~s.configChanged);
sim('channels 1 1 16');
pause(0.5);
% 'link' only looks: it shows the change and leaves the closing to the next command.
s = kivomex('link');
assert(s.configChanged);
expect_error_id(@() kivomex('cont-adc', 3, 100, 'raw'), 'kivomex:closed', changed);
expect_error_id(@() kivomex('link'), 'kivomex:closed', changed);
expect_error_id(@() kivomex('time'), 'kivomex:closed', changed);

% Started again: the 16 channels left are read whole and dated right, and nothing is changed.
assert(kivomex());
pause(0.5);
[d, t0] = kivomex('cont-adc', [3 16], 10, 'raw');   % 300 samples
t = double(t0) + (0:size(d, 2) - 1);
assert(all(d(:) ~= -32768));
assert(isequal(d, [sample(1, 1, 2, t); sample(1, 1, 15, t)]));
s = kivomex('link');
assert(s.connected && ~s.configChanged);

% Back to 32 channels: a change again.
sim('channels 1 1 32');
pause(0.5);
expect_error_id(@() kivomex('time'), 'kivomex:closed', changed);
assert(kivomex());
kivomex('close');
