% The plug-in closing itself on "configuration changed", in Octave against the simulator
% on loopback (2 front ends): a second simulator of 4 front ends starts sending from the same
% address (listening on another port), so data arrive from modules the start-up did not describe. Every command then raises
% kivomex:closed instead of being taken for start-up options, 'help' still answers, the
% pending stimulation re-disable was sent, and a start-up call reconnects with the options
% of the previous start.
assert(kivomex('addr', '127.0.0.1'));
kivomex('stim', 'Elect=1;TL=20000;Freq=20;Dur=0.2;Amp=10;TD=0');   % the enable on for 20 s
assert(kivomex('stim', 'enable') == 1);
[~, sim] = system(sprintf('readlink /proc/%s/exe', getenv('KIVOSIM_PID')));
% It sends from the first one's address, as the instrument itself would after a change.
system(sprintf('%s --dest 127.0.0.1 --bind 127.0.0.1 --config-port 2055 --front-ends 4 --time-scale 0.1 >/dev/null 2>&1 & echo $! > second.pid', strtrim(sim)));
cleanup = onCleanup(@() system('kill $(cat second.pid); rm -f second.pid'));
pause(1);
changed = 'TAVU configuration changed.  Please restart kivomex.';
expect_error_id(@() kivomex('time'), 'kivomex:closed', changed);
expect_error_id(@() kivomex('cont', 1, 10, 'raw'), 'kivomex:closed', changed);
expect_error_id(@() kivomex('trial', 'stopped'), 'kivomex:closed', changed);
assert(~isempty(evalc('kivomex(''help'')')));
system('kill $(cat second.pid)');
pause(0.3);
out = evalc('ok = kivomex();');
assert(ok && ~isempty(strfind(out, 'using 127.0.0.1 for TAVU communication')));
assert(kivomex('stim', 'enable') == 0);
kivomex('close');
