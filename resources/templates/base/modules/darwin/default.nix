# Settings shared by every machine of this configuration.
{ pkgs, ... }:
{
  nix.settings.experimental-features = [ "nix-command" "flakes" ];

  environment.systemPackages = with pkgs; [
    git
    vim
  ];

  programs.zsh.enable = true;

  security.pam.services.sudo_local.touchIdAuth = true;
}
