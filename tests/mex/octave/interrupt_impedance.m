% Typed at the prompt, line by line (run-octave-interrupt): Ctrl-C while 'impedance' waits
% for measurements that never come ends that line as an interrupt, and the plug-in is whole.
assert(kivomex('time'));
ran_on = false; values = kivomex('impedance', 1:4); ran_on = true;
assert(~ran_on, 'the line ran on past the interrupted command');
assert(~exist('values', 'var'), 'the interrupted command returned a value');
assert(isscalar(kivomex('time')));
assert(numel(kivomex('transceiver', 'status', 16)) == 32);
clear kivomex
assert(kivomex('time'));
kivomex('close');
disp('PASSED'); exit(0);
