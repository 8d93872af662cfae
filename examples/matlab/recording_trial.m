function recording_trial(operator, filebase)
% RECORDING_TRIAL  Records a short trial with a Lorvel operator application: names the
% files, starts the recording, pauses and resumes it, stops it, and prints each state.
%
%   recording_trial                  operator 130 (192.168.42.130), files D:\data\kivomex\trial
%   recording_trial(op, filebase)    that operator, that file name base (path and name stem)
%
% Recordings are made by the operator applications, not by the instrument: kivomex asks an
% operator to change its recording trial ('trial') and the operator carries the request
% out. Operators are reached through the packet server, so this example connects in TCP
% mode. (On a desk with the simulator on loopback, start kivosim with
% --udp-operator 130 and call kivomex('addr', '127.0.0.1') instead of kivomex('tcp'):
% 'trial' then reaches that operator over UDP, and 'addoper' is not needed.)
if nargin < 1, operator = 130; end
if nargin < 2, filebase = 'D:\data\kivomex\trial'; end

% A connection made earlier in this session may be UDP: start afresh in TCP mode. (Unloading
% the plug-in closes its connection; kivomex('close') would open one first if none was open.)
clear kivomex
if ~kivomex('tcp')
  error('recording_trial: the instrument''s configuration is not complete');
end

% Connect to the operator (at 192.168.42.<operator>); the answer lists the operators the
% TCP link reaches. 'opers' lists every operator the instrument network has announced.
connected = kivomex('addoper', operator);
fprintf('operators connected: %s; announced: %s\n', mat2str(connected), mat2str(kivomex('opers')));

% The trial as the operator has it now; nothing is sent.
show('current trial', trial(operator));

% Name the files: the base, and numbered files from 1 on.
show('files named', trial(operator, [], filebase, [], 1, 1));

% Start, record for a second, pause, resume, stop. Each request is answered at once
% ("start requested", ...); the operator then reports the new state.
show('start', trial(operator, 'recording'));
show('started', wait_for(operator, 'recording'));
pause(1);
show('pause', trial(operator, 'paused'));
show('paused', wait_for(operator, 'paused'));
show('resume', trial(operator, 'paused'));   % 'paused' on a paused trial resumes it
show('resumed', wait_for(operator, 'recording'));
show('stop', trial(operator, 'stopped'));
show('stopped', wait_for(operator, 'stopped'));
end

% kivomex('trial', status, filebase, stop_time, auto_incr, incr_num, operator): every
% argument may be [] (left as it is).
function t = trial(operator, status, filebase, stop_time, auto_incr, incr_num)
if nargin < 2, status = []; end
if nargin < 3, filebase = []; end
if nargin < 4, stop_time = []; end
if nargin < 5, auto_incr = []; end
if nargin < 6, incr_num = []; end
t = kivomex('trial', status, filebase, stop_time, auto_incr, incr_num, operator);
end

% Asks for the trial every 100 ms until the operator reports `status` (at most 5 s).
function t = wait_for(operator, status)
started = tic;
t = trial(operator);
while ~strcmp(t.status, status)
  if toc(started) > 5
    error('recording_trial: the operator still reports "%s", not "%s"', t.status, status);
  end
  pause(0.1);
  t = trial(operator);
end
end

function show(what, t)
fprintf('%-14s %-18s files %s (numbered: %d, next %d), instrument time %d\n', [what ':'], t.status, ...
        t.filebase, t.auto_incr, t.incr_num, kivomex('time'));
end
