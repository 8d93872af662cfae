% stim_safety through the packet server (TCP).
link = 'tcp';
stim_safety;
