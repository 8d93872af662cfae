% 'signal' writes through the window of writes in flight (kivosim --write-delay 100, control
% port 7000): each enable property is written once, electrodes that share an enable asked for
% different values are refused before anything is sent, and a write the instrument does not
% answer leaves the setting readable as it was last reported.
sim = @(command) system(sprintf('bash -c ''echo %s > /dev/udp/127.0.0.1/7000''', command));
writes = @() str2double(regexp(sim_answer('stats'), 'writes (\d+) dropped', 'tokens', 'once'){1});
kivomex('time');

% lfp is one enable per front end: electrodes 1:32 asked for both values are refused.
before = writes();
expect_error_id(@() kivomex('signal', 1:64, 'lfp', mod(1:64, 2)), 'kivomex:badArgument', ...
                ['front end 1: electrodes [1, 3, 5, 7, 9, 11, 13, 15, ...] ask for lfp on and ' ...
                 '[2, 4, 6, 8, 10, 12, 14, 16, ...] for off, but they share one enable: nothing sent']);
expect_error_id(@() kivomex('signal', [40 3 41], 'lfp', [1 1 0]), 'kivomex:badArgument', ...
                'front end 2: electrodes [40] ask for lfp on and [41] for off, but they share one enable: nothing sent');
assert(writes() == before, 'a refused command sent writes');

% spk is one enable per channel: alternating values are no conflict, one write each.
kivomex('signal', 1:64, 'spk', mod(1:64, 2));
assert(writes() - before == 64);
assert(isequal(kivomex('signal', 1:64, 'spk'), int32(mod(1:64, 2))));
expect_error_id(@() kivomex('signal', [3 3], 'spk', [1 0]), 'kivomex:badArgument', ...
                'front end 1: electrodes [3] ask for spk on and [3] for off, but they share one enable: nothing sent');
kivomex('signal', 1:64, 'spk', 1);

% One value on part of a front end: its 32 enable properties written once each.
before = writes();
kivomex('signal', 1:10, 'lfp', 0);
assert(writes() - before == 32);
assert(isequal(kivomex('signal', [1 20 40], 'lfp'), int32([0 0 1])));
kivomex('signal', 1:64, 'lfp', 1);
assert(isequal(kivomex('signal', [1 20 40], 'lfp'), int32([1 1 1])));

% An instrument that answers no write: the write times out, the setting reads as before.
sim('writes off');
pause(0.2);
expect_error_id(@() kivomex('signal', 2, 'raw', 0), 'kivomex:timeout', 'failed to set property');
assert(isequal(kivomex('signal', [1 2 33], 'raw'), int32([1 1 1])));
sim('writes on');
pause(0.2);
kivomex('signal', 2, 'raw', 1);
kivomex('close');
